// The board's peripheral list: its RCC reset bits reach the peripheral they
// name and no other, and the guest's accesses to a model's reserved space are
// reported, a few lines per model and the rest counted.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/board/memory_map.h"
#include "sim/board/qor_board.h"

namespace {

using qor::sim::QorBoard;

constexpr std::uint32_t kApb2Rstr = qor::sim::kRccBase + 0x0C;
constexpr std::uint32_t kApb1Rstr = qor::sim::kRccBase + 0x10;
constexpr std::uint32_t kApb2Enr = qor::sim::kRccBase + 0x18;
constexpr std::uint32_t kApb1Enr = qor::sim::kRccBase + 0x1C;
constexpr std::uint32_t kUsart1Brr = qor::sim::kUsart1Base + 0x08;

void pulse(QorBoard& board, std::uint32_t reset_register, std::uint32_t bit) {
  board.bus().write(reset_register, bit, 4);
  board.bus().write(reset_register, 0, 4);
}

// Warnings from the board whose text holds `text`.
int board_warnings(QorBoard& board, const std::string& text) {
  int count = 0;
  for (const auto& entry : board.log().entries()) {
    if (entry.level == qor::sim::SimLogEntry::Level::kWarning && entry.source == "board" &&
        entry.message.find(text) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST(PeripheralRegistry, AResetBitResetsThePeripheralItNamesAndNoOther) {
  struct Case {
    const char* name;
    std::uint32_t reset_register;
    std::uint32_t bit;
    std::uint32_t address;  // a register the bit's peripheral resets
    std::uint32_t written;
    std::uint32_t reset_value;
  };
  const Case cases[] = {
      {"TIM2 PSC", kApb1Rstr, 1u << 0, qor::sim::kTim2Base + 0x28, 0x1234, 0},
      {"TIM3 PSC", kApb1Rstr, 1u << 1, qor::sim::kTim3Base + 0x28, 0x1234, 0},
      {"AFIO MAPR", kApb2Rstr, 1u << 0, qor::sim::kAfioBase + 0x04, 0x0100, 0},
      {"GPIOC CRL", kApb2Rstr, 1u << 4, qor::sim::gpio_base(2), 0x3333'3333, 0x4444'4444},
      {"USART1 BRR", kApb2Rstr, 1u << 14, kUsart1Brr, 0x0271, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorBoard board;
    board.bus().write(kApb2Enr, 0xFFFF'FFFF, 4);
    board.bus().write(kApb1Enr, 0xFFFF'FFFF, 4);
    board.bus().write(c.address, c.written, 4);
    ASSERT_EQ(board.bus().read(c.address, 4), c.written);
    // The same bit position on the other APB belongs to another peripheral.
    pulse(board, c.reset_register == kApb1Rstr ? kApb2Rstr : kApb1Rstr, c.bit);
    EXPECT_EQ(board.bus().read(c.address, 4), c.written);
    pulse(board, c.reset_register, c.bit);
    EXPECT_EQ(board.bus().read(c.address, 4), c.reset_value);
  }
}

TEST(PeripheralRegistry, ReservedSpaceReadsZeroIgnoresWritesAndIsReported) {
  QorBoard board;
  board.bus().write(kApb2Enr, 1u << 14, 4);
  const std::uint32_t reserved = qor::sim::kUsart1Base + 0x40;
  board.bus().write(reserved, 0xFFFF'FFFF, 4);
  EXPECT_EQ(board.bus().read(reserved, 4), 0u);
  EXPECT_EQ(board_warnings(board, "guest write to 0x40013840, reserved space of usart1"), 1);
  EXPECT_EQ(board_warnings(board, "guest read from 0x40013840, reserved space of usart1"), 1);
  // A debugger's look is no guest access.
  std::uint32_t value = 1;
  ASSERT_TRUE(board.bus().peek(reserved, 4, value));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(board.guest_errors().count(), 2u);
}

TEST(PeripheralRegistry, ABadLoopIsCountedNotLoggedPastTheFirstFew) {
  QorBoard board;
  const std::uint32_t reserved = qor::sim::kScbBase + 0x100;
  for (int i = 0; i < 1000; ++i) board.bus().write(reserved + 4 * static_cast<std::uint32_t>(i % 8), 0, 4);
  EXPECT_EQ(board.guest_errors().count(), 1000u);
  EXPECT_EQ(board_warnings(board, "reserved space of scb"), static_cast<int>(qor::sim::GuestErrors::kLoggedPerSource));
  EXPECT_EQ(board_warnings(board, "more of these from scb are counted, not logged"), 1);
  // Another model still gets its own lines.
  board.bus().write(qor::sim::kDwtBase + 0x800, 0, 4);
  EXPECT_EQ(board_warnings(board, "reserved space of dwt"), 1);
}

}  // namespace
