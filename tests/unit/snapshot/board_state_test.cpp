// The board's models saved and restored through their lists: a round trip
// gives the same state and hash, the same events run again, and a changed
// register shows in the diff under its model and name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/qor_board.h"

namespace {

using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::QorBoard;
using qor::sim::Snapshot;

constexpr std::uint32_t kRcc = 0x4002'1000, kAhbEnr = kRcc + 0x14, kApb2Enr = kRcc + 0x18, kApb1Enr = kRcc + 0x1C;
constexpr std::uint32_t kTim2 = 0x4000'0000, kUsart1 = 0x4001'3800, kSdio = 0x4001'8000, kGpioB = 0x4001'0C00;
constexpr std::uint32_t kSysTick = 0xE000'E010, kDma2 = 0x4002'0400;

void write(QorBoard& board, std::uint32_t address, std::uint32_t value) { board.bus().write(address, value, 4); }

// Clocks on, a timer and SysTick counting with interrupts, a byte on the UART,
// the HSE starting: every kind of pending event the MCU models have.
void start_peripherals(QorBoard& board) {
  write(board, kAhbEnr, 1u << 10 | 1u << 1);                 // SDIO, DMA2
  write(board, kApb2Enr, 1u << 14 | 1u << 3);                // USART1, GPIOB
  write(board, kApb1Enr, 1u << 0);                           // TIM2
  write(board, kTim2 + 0x28, 71);                            // PSC
  write(board, kTim2 + 0x2C, 999);                           // ARR
  write(board, kTim2 + 0x0C, 1);                             // DIER.UIE
  write(board, kTim2 + 0x00, 1);                             // CR1.CEN
  write(board, kSysTick + 0x04, 7999);                       // LOAD
  write(board, kSysTick + 0x00, 7);                          // CLKSOURCE, TICKINT, ENABLE
  write(board, kUsart1 + 0x08, 0x45);                        // BRR
  write(board, kUsart1 + 0x0C, 1u << 13 | 1u << 3);          // UE, TE
  write(board, kUsart1 + 0x04, 'Q');                         // DR
  write(board, kRcc, board.bus().read(kRcc, 4) | 1u << 16);  // HSEON
}

Snapshot save(QorBoard& board) {
  Snapshot snapshot;
  std::string error;
  EXPECT_TRUE(board.save_listed(snapshot, error)) << error;
  return snapshot;
}

TEST(BoardState, ARoundTripRunsOnAsTheRunWithoutIt) {
  QorBoard board;
  std::vector<std::uint8_t> sent;
  board.usart1().on_transmit([&sent](std::uint8_t byte) { sent.push_back(byte); });
  start_peripherals(board);
  board.clock().advance(from_us(150));
  const qor::sim::Ticks saved_at = board.now();
  const Snapshot at_start = save(board);
  board.clock().advance(from_ms(5));
  const Snapshot straight = save(board);
  const std::vector<std::uint8_t> sent_straight = sent;

  std::string error;
  ASSERT_TRUE(board.restore(at_start, error)) << error;
  EXPECT_EQ(board.now(), saved_at);
  EXPECT_EQ(save(board).hash, at_start.hash);
  sent.clear();
  board.clock().advance(from_ms(5));
  const Snapshot again = save(board);
  EXPECT_EQ(again.hash, straight.hash);
  EXPECT_EQ(board.state_diff(straight, again), std::vector<std::string>{});
  EXPECT_EQ(sent, std::vector<std::uint8_t>(sent_straight.begin(), sent_straight.end()));
  EXPECT_NE(at_start.hash, straight.hash);
}

TEST(BoardState, AChangedRegisterShowsInTheDiffByModelAndName) {
  QorBoard board;
  start_peripherals(board);
  const Snapshot before = save(board);
  struct Case {
    const char* field;
    std::uint32_t address;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"tim2.ARR", kTim2 + 0x2C, 499},
      {"usart1.BRR", kUsart1 + 0x08, 0x271},
      {"sdio.DTIMER", kSdio + 0x24, 0x1234},
      {"gpiob.ODR", kGpioB + 0x0C, 0x10},
      {"dma2.CPAR", kDma2 + 0x08 + 0x08, 0x4001'8080},
      {"systick.LOAD", kSysTick + 0x04, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string error;
    ASSERT_TRUE(board.restore(before, error)) << error;
    write(board, c.address, c.value);
    const std::vector<std::string> diff = board.state_diff(before, save(board));
    EXPECT_NE(std::find(diff.begin(), diff.end(), c.field), diff.end()) << ::testing::PrintToString(diff);
    // Besides the field, only its model's own bookkeeping and the clock (time, rescheduled events).
    const std::string model = std::string(c.field).substr(0, std::string(c.field).find('.') + 1);
    for (const std::string& name : diff) {
      EXPECT_TRUE(name.starts_with(model) || name.starts_with("clock.")) << name;
    }
  }
}

TEST(BoardState, TheNamesOfTheListedModelsAreTheBoardsParts) {
  QorBoard board;
  const std::vector<std::string> models = board.state_models().model_names();
  for (const char* name : {"clock_tree", "rcc", "flash", "gpioa", "gpiog", "afio", "exti", "tim2", "tim3", "usart1",
                           "fsmc", "dma2", "sdio", "nvic", "scb", "systick", "dwt"}) {
    EXPECT_NE(std::find(models.begin(), models.end(), name), models.end()) << name;
  }
}

TEST(BoardState, SaveRefusesWhileAClosureIsPending) {
  QorBoard board;
  board.clock().schedule_in(from_ms(1), [] {});
  Snapshot snapshot;
  std::string error;
  EXPECT_FALSE(board.save_listed(snapshot, error));
  EXPECT_EQ(error, "1 pending clock event(s) are closures, which cannot be saved");
}

}  // namespace
