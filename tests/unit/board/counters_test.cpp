// The board's counter list, as the statistics show it: every model under its
// name in a fixed order, the touch device once attached, and the GPIO ports
// added up into one entry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/qor_board.h"

namespace {

using qor::sim::Drive;
using qor::sim::QorBoard;

std::vector<std::string> names(const QorBoard& board) {
  std::vector<std::string> out;
  for (const auto& [device, counters] : board.counters()) out.push_back(device);
  return out;
}

std::uint64_t counter(const QorBoard& board, const std::string& device, const std::string& name) {
  for (const auto& [each, counters] : board.counters()) {
    if (each != device) continue;
    for (const auto& [counter_name, value] : counters) {
      if (counter_name == name) return value;
    }
  }
  ADD_FAILURE() << device << " has no counter " << name;
  return 0;
}

// Two strong drivers that disagree on a pin: one contention event on that port.
void contend(qor::sim::GpioPort& port, int pin) {
  port.drive(pin, port.attach(pin, "high"), Drive::kHigh);
  port.drive(pin, port.attach(pin, "low"), Drive::kLow);
}

TEST(BoardCounters, EveryModelUnderItsNameInOrder) {
  QorBoard board;
  const std::vector<std::string> models = {"gpio", "exti",    "tim2", "tim3", "usart1",
                                           "fsmc", "display", "sdio", "dma2", "keys"};
  EXPECT_EQ(names(board), models);
  board.attach_touch(qor::sim::TouchModel::kGt911);
  std::vector<std::string> with_touch = models;
  with_touch.push_back("gt911");
  EXPECT_EQ(names(board), with_touch);
}

TEST(BoardCounters, TheResistivePanelReportsAsItself) {
  QorBoard board;
  board.attach_touch(qor::sim::TouchModel::kResistive);
  EXPECT_EQ(names(board).back(), "resistive_panel");
  EXPECT_EQ(counter(board, "resistive_panel", "samples"), 0u);
}

TEST(BoardCounters, GpioAddsUpEveryPort) {
  QorBoard board;
  contend(board.gpio('A'), 3);
  contend(board.gpio('D'), 0);
  contend(board.gpio('G'), 15);
  EXPECT_EQ(counter(board, "gpio", "contention_events"), 3u);
}

}  // namespace
