// The bus's poll skip and its polled counters: a register read again and again
// moves time straight to its next change, and what an interrupt handler does
// between two polls is seen at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Libraries/device/stm32f10x.h"
#include "sim/board/qor_board.h"

namespace {

using qor::sim::Bus;
using qor::sim::BusPort;
using qor::sim::from_ms;
using qor::sim::from_us;

constexpr int kIrq = 40;  // a test channel
constexpr std::uint32_t kIser1 = NVIC_BASE + 0x004;
constexpr std::uint32_t kApb2Enr = RCC_BASE + 0x18;
constexpr std::uint32_t kApb1Enr = RCC_BASE + 0x1C;
constexpr std::uint32_t kGpioaCrl = GPIOA_BASE + 0x00;
constexpr std::uint32_t kGpioaIdr = GPIOA_BASE + 0x08;
constexpr std::uint32_t kGpioaBsrr = GPIOA_BASE + 0x10;
constexpr std::uint32_t kTim2Cr1 = TIM2_BASE + 0x00;
constexpr std::uint32_t kTim2Egr = TIM2_BASE + 0x14;
constexpr std::uint32_t kTim2Cnt = TIM2_BASE + 0x24;
constexpr std::uint32_t kTim2Psc = TIM2_BASE + 0x28;
constexpr std::uint32_t kTim2Arr = TIM2_BASE + 0x2C;

// PA1 as an input with pull-down; the handler turns the pull up, so the pin's
// level changes through an access, not through a clock event.
void pull_pa1_up() { Bus::active()->write(kGpioaBsrr, 1u << 1, 4); }
void restart_tim2_at_500() { Bus::active()->write(kTim2Cnt, 500, 4); }

struct Vectors {
  qor::sim::NativeCpu::Handler table[kVectorCount] = {};
  explicit Vectors(qor::sim::NativeCpu::Handler handler) { table[16 + kIrq] = handler; }
};

void enable_test_interrupt(qor::sim::QorBoard& board, const Vectors& vectors) {
  board.cpu().set_vector_table(vectors.table);
  board.bus().write(kIser1, 1u << (kIrq - 32), 4);
}

TEST(BusPoll, AHandlerThatChangesThePolledPinIsSeenAtTheNextPoll) {
  qor::sim::QorBoard board;
  Bus& bus = board.bus();
  Vectors vectors(pull_pa1_up);
  enable_test_interrupt(board, vectors);
  bus.write(kApb2Enr, 1u << 2, 4);
  bus.write(kGpioaCrl, 0x4444'4484, 4);
  // The interrupt comes during the second read of the loop, so that the third
  // one would skip on what the second read saw; far away, an unrelated event.
  const qor::sim::Ticks start = board.now();
  board.clock().schedule_at(start + bus.cost(BusPort::kApb2) + 1,
                            [&board] { board.nvic().set_pending(16 + kIrq, true); });
  board.clock().schedule_at(from_ms(1000), [] {});
  int polls = 0;
  while ((bus.read(kGpioaIdr, 4) & (1u << 1)) == 0 && polls < 100) ++polls;
  EXPECT_EQ(polls, 2);
  EXPECT_LT(board.now(), start + from_us(10));  // not at the unrelated event
}

// TIM2 at 1 MHz from the 8 MHz of reset, counting 0..99.
void start_tim2(Bus& bus) {
  bus.write(kApb1Enr, 1u << 0, 4);
  bus.write(kTim2Psc, 7, 4);
  bus.write(kTim2Arr, 99, 4);
  bus.write(kTim2Egr, 1, 4);
  bus.write(kTim2Cr1, 1, 4);
}

TEST(BusPoll, APolledCounterStepsWrapsAndTakesAHandlersWrite) {
  qor::sim::QorBoard board;
  Bus& bus = board.bus();
  Vectors vectors(restart_tim2_at_500);
  enable_test_interrupt(board, vectors);
  start_tim2(bus);
  const qor::sim::Ticks interrupt_at = board.now() + from_us(250) + from_us(1) / 2;
  board.clock().schedule_at(interrupt_at, [&board] { board.nvic().set_pending(16 + kIrq, true); });
  std::vector<std::uint32_t> seen;
  while (board.now() < interrupt_at + from_us(20)) seen.push_back(bus.read(kTim2Cnt, 4));
  // Every poll goes to the counter's next step: one value each, wrapping at ARR,
  // until the handler's write; from then on the count goes on from 500.
  std::size_t written = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i] == 500) {
      written = i;
      break;
    }
    ASSERT_EQ(seen[i], (seen[i - 1] + 1) % 100) << "poll " << i;
  }
  ASSERT_NE(written, 0u);
  for (std::size_t i = written + 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "poll " << i;
  EXPECT_EQ(board.tim2().counter(), seen.back());
}

}  // namespace
