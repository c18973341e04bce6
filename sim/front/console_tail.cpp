#include "sim/front/console_tail.h"

#include <algorithm>

namespace qor::sim {

ConsoleTail::ConsoleTail(std::size_t max_lines, std::size_t max_line_length)
    : max_lines_(std::max<std::size_t>(max_lines, 1)), max_line_length_(max_line_length) {}

ConsoleTail::Line& ConsoleTail::start_line(Ticks now) {
  if (lines_.size() == max_lines_) lines_.pop_front();
  lines_.push_back(Line{now, {}, false, false});
  return lines_.back();
}

void ConsoleTail::put(Ticks now, char byte) {
  if (byte == '\n') {
    // An empty line still takes its row, as on a terminal.
    if (!line_open_) start_line(now);
    line_open_ = false;
    ++version_;
    return;
  }
  // Carriage returns end the firmware's lines together with the line feed.
  if (byte == '\r') return;
  Line& line = line_open_ ? lines_.back() : start_line(now);
  line_open_ = true;
  if (line.text.size() >= max_line_length_) {
    if (!line.cut) ++version_;
    line.cut = true;
    return;
  }
  line.text.push_back(byte == '\t' ? ' ' : byte);
  ++version_;
}

void ConsoleTail::note(Ticks now, std::string text) {
  // A note never splits a line the firmware is still writing.
  Line note_line{now, std::move(text), true, false};
  if (note_line.text.size() > max_line_length_) {
    note_line.text.resize(max_line_length_);
    note_line.cut = true;
  }
  if (lines_.size() == max_lines_) lines_.pop_front();
  if (lines_.empty()) line_open_ = false;  // the open line was the oldest and is gone
  if (line_open_) {
    lines_.insert(lines_.end() - 1, std::move(note_line));
  } else {
    lines_.push_back(std::move(note_line));
  }
  ++version_;
}

}  // namespace qor::sim
