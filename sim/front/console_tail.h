#pragma once
// The last lines of USART1's output with their virtual times, for the window's
// console pane, and the simulator's own notes among them (a picture put on the
// card). Bounded in lines and in line length: a chatty firmware costs one
// append per byte, and the pane is drawn from here at the window's frame rate.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "sim/core/clock.h"

namespace qor::sim {

class ConsoleTail {
 public:
  struct Line {
    Ticks time = 0;    // when its first byte (or the note) came
    std::string text;  // printable bytes; no line ends
    bool from_simulator = false;
    bool cut = false;  // longer than the tail keeps
  };

  ConsoleTail(std::size_t max_lines, std::size_t max_line_length);

  // A byte from the console at virtual time `now`.
  void put(Ticks now, char byte);
  // A line of the simulator's own, at `now`.
  void note(Ticks now, std::string text);

  // Oldest first; a line still being written is the last one.
  const std::deque<Line>& lines() const { return lines_; }
  // Counts every change, so the pane is redrawn only when there is something new.
  std::uint64_t version() const { return version_; }

 private:
  Line& start_line(Ticks now);

  std::size_t max_lines_;
  std::size_t max_line_length_;
  std::deque<Line> lines_;
  bool line_open_ = false;
  std::uint64_t version_ = 0;
};

}  // namespace qor::sim
