// A debugger's look at the board changes nothing: a peek returns what a read
// would, but a data register keeps its byte, a FIFO its head, a clear-on-read
// flag stays set, a reply byte waits for its read cycle. The debug write
// reaches the model without letting time pass; unmapped space answers no.

#include <gtest/gtest.h>

#include <cstdint>

#include "Libraries/device/stm32f10x.h"
#include "sim/board/qor_board.h"

namespace {

using qor::sim::QorBoard;

constexpr std::uint32_t kApb2Enr = RCC_BASE + 0x18, kAhbEnr = RCC_BASE + 0x14;
constexpr std::uint32_t kUsartSr = USART1_BASE + 0x00, kUsartDr = USART1_BASE + 0x04, kUsartBrr = USART1_BASE + 0x08,
                        kUsartCr1 = USART1_BASE + 0x0C;
constexpr std::uint32_t kSysTickCtrl = 0xE000'E010, kSysTickLoad = 0xE000'E014;
constexpr std::uint32_t kSysTickEnable = 1u << 0, kSysTickCoreClock = 1u << 2, kCountFlag = 1u << 16;
constexpr std::uint32_t kSdioFifo = SDIO_BASE + 0x80, kSdioSta = SDIO_BASE + 0x34;
constexpr std::uint32_t kSdioTxDataAvailable = 1u << 20;
constexpr std::uint32_t kGpioBCrl = GPIOB_BASE + 0x00, kGpioBOdr = GPIOB_BASE + 0x0C, kGpioBIdr = GPIOB_BASE + 0x08;
constexpr std::uint32_t kBaud115200At8MHz = 69;

std::uint32_t peek(QorBoard& board, std::uint32_t address) {
  std::uint32_t value = 0xDEAD'BEEF;
  EXPECT_TRUE(board.bus().peek(address, 4, value)) << std::hex << address;
  return value;
}

TEST(Peek, UsartDataRegisterKeepsItsByteAndRxne) {
  QorBoard board;
  board.bus().write(kApb2Enr, RCC_APB2ENR_USART1EN | RCC_APB2ENR_IOPAEN, 4);
  board.bus().write(kUsartBrr, kBaud115200At8MHz, 4);
  board.bus().write(kUsartCr1, USART_CR1_UE | USART_CR1_RE, 4);
  board.usart1().receive('Q');
  board.clock().advance(board.usart1().frame_time());
  for (int look = 0; look < 2; ++look) {
    EXPECT_EQ(peek(board, kUsartDr), std::uint32_t{'Q'});
    EXPECT_NE(peek(board, kUsartSr) & USART_SR_RXNE, 0u);
  }
  // A read takes the byte, as on the chip.
  EXPECT_EQ(board.bus().read(kUsartDr, 4), std::uint32_t{'Q'});
  EXPECT_EQ(peek(board, kUsartSr) & USART_SR_RXNE, 0u);
}

TEST(Peek, SysTickCountFlagStaysSetUntilARead) {
  QorBoard board;
  board.bus().write(kSysTickLoad, 99, 4);
  board.bus().write(kSysTickCtrl, kSysTickEnable | kSysTickCoreClock, 4);
  board.clock().advance(250 * board.clock_tree().hclk_period());
  EXPECT_NE(peek(board, kSysTickCtrl) & kCountFlag, 0u);
  EXPECT_NE(peek(board, kSysTickCtrl) & kCountFlag, 0u);
  EXPECT_NE(board.bus().read(kSysTickCtrl, 4) & kCountFlag, 0u);
  EXPECT_EQ(board.bus().read(kSysTickCtrl, 4) & kCountFlag, 0u);  // that read cleared it
}

TEST(Peek, SdioFifoShowsItsHeadWithoutPopping) {
  QorBoard board;
  board.bus().write(kAhbEnr, RCC_AHBENR_SDIOEN, 4);
  board.bus().write(kSdioFifo, 0x1111'1111, 4);
  board.bus().write(kSdioFifo, 0x2222'2222, 4);
  EXPECT_EQ(peek(board, kSdioFifo), 0x1111'1111u);
  EXPECT_EQ(peek(board, kSdioFifo + 0x3C), 0x1111'1111u);  // any word of the FIFO window is its head
  EXPECT_NE(peek(board, kSdioSta) & kSdioTxDataAvailable, 0u);
  EXPECT_EQ(board.bus().read(kSdioFifo, 4), 0x1111'1111u);
  EXPECT_EQ(board.bus().read(kSdioFifo, 4), 0x2222'2222u);
  EXPECT_EQ(peek(board, kSdioSta) & kSdioTxDataAvailable, 0u);
}

TEST(Peek, DisplayReplyWaitsForItsReadCycle) {
  constexpr std::uint8_t kControllerNameCommand = 0x02;
  QorBoard board;
  board.display().configure(qor::sim::DisplayLink::k8080Bits16);
  // PB0 chip select, PB1 data/command, PB5 reset: push-pull outputs; selected, command, out of reset.
  board.bus().write(kApb2Enr, RCC_APB2ENR_IOPBEN, 4);
  board.bus().write(kGpioBCrl, 0x4414'4411, 4);
  board.bus().write(kGpioBOdr, 1u << 5, 4);
  board.display().fsmc_write(kControllerNameCommand, false);
  board.bus().write(kGpioBOdr, (1u << 5) | (1u << 1), 4);  // data phase
  std::uint16_t data = 0xFFFF;
  // The dummy cycle first, then the name's bytes, each seen as often as a debugger looks.
  for (const char expected : {'\0', 'Q', 'O'}) {
    ASSERT_TRUE(board.display().fsmc_peek(data, false));
    EXPECT_EQ(data, static_cast<std::uint8_t>(expected));
    ASSERT_TRUE(board.display().fsmc_peek(data, false));
    EXPECT_EQ(data, static_cast<std::uint8_t>(expected));
    ASSERT_TRUE(board.display().fsmc_read(data, false));
    EXPECT_EQ(data, static_cast<std::uint8_t>(expected));
  }
  EXPECT_EQ(board.display().protocol_errors(), 0u);
}

TEST(BusDebugAccess, UnmappedSpaceAndRefusedRegionsAnswerNo) {
  QorBoard board;
  std::uint32_t value = 0;
  EXPECT_FALSE(board.bus().peek(0x4000'7000, 4, value));  // PWR: no model there
  EXPECT_FALSE(board.bus().peek(0xE000'0000, 4, value));  // ITM
  EXPECT_FALSE(board.bus().peek(0x6C00'0000, 2, value));  // FSMC clock off
  EXPECT_FALSE(board.bus().debug_write(0x4000'7000, 1, 4));
  EXPECT_TRUE(board.bus().peek(RCC_BASE, 4, value));
  EXPECT_EQ(value, 0x0000'0083u);  // HSION, HSIRDY, HSITRIM at reset
}

TEST(BusDebugAccess, AWriteReachesTheModelWithoutTime) {
  QorBoard board;
  bool event_ran = false;
  board.clock().schedule_in(1, [&event_ran] { event_ran = true; });
  const auto now = board.now();
  ASSERT_TRUE(board.bus().debug_write(kApb2Enr, RCC_APB2ENR_IOPBEN, 4));
  ASSERT_TRUE(board.bus().debug_write(kGpioBCrl, 0x4444'4441, 4));  // PB0 push-pull output
  // The bit-band alias of ODR bit 0, written as the core would: one word.
  constexpr std::uint32_t kOdrBit0Alias = 0x4200'0000 + (kGpioBOdr - PERIPH_BASE) * 32;
  ASSERT_TRUE(board.bus().debug_write(kOdrBit0Alias, 1, 4));
  EXPECT_TRUE(board.gpio('B').level(0));
  EXPECT_EQ(peek(board, kGpioBIdr) & 1u, 1u);
  EXPECT_EQ(peek(board, kOdrBit0Alias), 1u);
  EXPECT_EQ(board.now(), now);
  EXPECT_FALSE(event_ran);
  for (const auto& region : board.bus().region_stats()) EXPECT_EQ(region.reads + region.writes, 0u) << region.name;
  // An ordinary write costs its bus cycles, and the due event runs.
  board.bus().write(kGpioBOdr, 0, 4);
  EXPECT_GT(board.now(), now);
  EXPECT_TRUE(event_ran);
}

}  // namespace
