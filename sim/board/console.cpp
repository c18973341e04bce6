/*
 * Stores each transmitted byte, stamps the start of each line, then calls the listeners in turn.
 */
#include "sim/board/console.h"

namespace qor::sim {

void Console::put(std::uint8_t byte) {
  if (at_line_start_) line_times_.push_back(clock_.now());
  text_.push_back(static_cast<char>(byte));
  at_line_start_ = byte == '\n';
  for (auto& listener : listeners_) listener(static_cast<char>(byte));
}

}  // namespace qor::sim
