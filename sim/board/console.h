#pragma once
// Everything USART1 transmits, as the console shows it: the raw bytes, each
// line's virtual time, and listeners for the scenario runner and the log file.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/state_list.h"

namespace qor::sim {

class Console {
 public:
  using Listener = std::function<void(char byte)>;

  explicit Console(const VirtualClock& clock) : clock_(clock) {}

  void put(std::uint8_t byte);
  const std::string& text() const { return text_; }
  // Virtual time at which each line started (a line ends with '\n').
  const std::vector<Ticks>& line_times() const { return line_times_; }
  void on_byte(Listener listener) { listeners_.push_back(std::move(listener)); }
  // Whether the next byte starts a line (a resumed run's console log needs to know).
  bool at_line_start() const { return at_line_start_; }

  // The text so far is state: a run resumed from a snapshot prints on from it.
  void list_state(StateList& list) { list("text", text_)("line_times", line_times_)("at_line_start", at_line_start_); }

 private:
  const VirtualClock& clock_;
  std::string text_;
  std::vector<Ticks> line_times_;
  bool at_line_start_ = true;
  std::vector<Listener> listeners_;
};

}  // namespace qor::sim
