// Timer update period at the prescaled clock, and USART frame timing.

#include <gtest/gtest.h>

#include "Libraries/device/stm32f10x.h"
#include "sim/board/qor_board.h"

namespace {

using qor::sim::from_us;
using qor::sim::QorBoard;
using qor::sim::Ticks;

constexpr std::uint32_t kApb1Enr = RCC_BASE + 0x1C, kApb2Enr = RCC_BASE + 0x18;
constexpr std::uint32_t kCr1 = 0x00, kSr = 0x10, kEgr = 0x14, kPsc = 0x28, kArr = 0x2C;

TEST(GeneralTimer, UpdatesEveryArrPlusOneTicksOfThePrescaledClock) {
  struct Case {
    const char* name;
    std::uint32_t psc;
    std::uint32_t arr;
    Ticks period;  // at 8 MHz (HSI, no PLL): one count is (psc + 1) / 8 us
  };
  const Case cases[] = {
      {"psc 7 arr 999: 1 ms", 7, 999, from_us(1000)},
      {"psc 0 arr 7: 1 us", 0, 7, from_us(1)},
      {"psc 79 arr 9: 100 us", 79, 9, from_us(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorBoard board;
    board.bus().write(kApb1Enr, RCC_APB1ENR_TIM3EN, 4);
    board.bus().write(TIM3_BASE + kArr, c.arr, 4);
    board.bus().write(TIM3_BASE + kPsc, c.psc, 4);
    board.bus().write(TIM3_BASE + kEgr, TIM_EGR_UG, 4);
    board.bus().write(TIM3_BASE + kSr, 0, 4);
    const Ticks start = board.now();  // the write below takes effect at this time
    board.bus().write(TIM3_BASE + kCr1, TIM_CR1_CEN, 4);
    const std::uint64_t before = board.tim3().update_events();
    board.clock().advance_to(start + 10 * c.period - 1);
    EXPECT_EQ(board.tim3().update_events() - before, 9u);
    board.clock().advance_to(start + 10 * c.period);
    EXPECT_EQ(board.tim3().update_events() - before, 10u);
    EXPECT_EQ(board.bus().read(TIM3_BASE + kSr, 4) & TIM_SR_UIF, TIM_SR_UIF);
  }
}

TEST(GeneralTimer, CounterRunsAtThePrescaledRateAndWraps) {
  QorBoard board;
  board.bus().write(kApb1Enr, RCC_APB1ENR_TIM2EN, 4);
  board.bus().write(TIM2_BASE + kArr, 99, 4);
  board.bus().write(TIM2_BASE + kPsc, 7, 4);  // 1 MHz at 8 MHz
  board.bus().write(TIM2_BASE + kEgr, TIM_EGR_UG, 4);
  const Ticks start = board.now();
  board.bus().write(TIM2_BASE + kCr1, TIM_CR1_CEN, 4);
  board.clock().advance_to(start + from_us(42));
  EXPECT_EQ(board.tim2().counter(), 42u);
  board.clock().advance_to(start + from_us(142));
  EXPECT_EQ(board.tim2().counter(), 42u);  // wrapped once at 100
}

TEST(Usart, FramesAt115200Take10BitTimesAndTxeTcFollowThem) {
  QorBoard board;
  // 72 MHz PCLK2 needs the PLL; at the reset 8 MHz, BRR = 8e6 / 115200 = 69.
  board.bus().write(kApb2Enr, RCC_APB2ENR_USART1EN | RCC_APB2ENR_IOPAEN, 4);
  board.bus().write(USART1_BASE + 0x08, 69, 4);
  board.bus().write(USART1_BASE + 0x0C, USART_CR1_UE | USART_CR1_TE, 4);
  const Ticks frame = board.usart1().frame_time();
  EXPECT_EQ(frame, 10 * 69 * qor::sim::period_of(8'000'000));
  // The idle preamble after TE, then two bytes back to back.
  board.bus().write(USART1_BASE + 0x04, 'A', 4);
  EXPECT_EQ(board.bus().read(USART1_BASE, 4) & USART_SR_TXE, 0u);  // A waits behind the preamble
  board.clock().advance(frame);
  // One read: a second one right after it would be a poll, skipped to the frame's end.
  const std::uint32_t sr = board.bus().read(USART1_BASE, 4);
  EXPECT_NE(sr & USART_SR_TXE, 0u);  // A moved to the shift register
  EXPECT_EQ(sr & USART_SR_TC, 0u);
  board.clock().advance(frame);
  EXPECT_EQ(board.console().text(), "A");
  EXPECT_NE(board.bus().read(USART1_BASE, 4) & USART_SR_TC, 0u);
}

TEST(Usart, BaudRateRegisterAt72MHzGivesTheNominalFrame) {
  QorBoard board;
  board.bus().write(kApb2Enr, RCC_APB2ENR_USART1EN, 4);
  board.bus().write(USART1_BASE + 0x08, 0x271, 4);  // 115200 at 72 MHz
  board.bus().write(USART1_BASE + 0x0C, USART_CR1_UE | USART_CR1_TE, 4);
  // At 8 MHz this BRR gives 625 cycles per bit; at 72 MHz it is 86.8 us per frame.
  EXPECT_EQ(board.usart1().frame_time(), 10 * 625 * qor::sim::period_of(8'000'000));
}

// A terminal at 115200 baud against the receiver: each byte lands when its
// stop bit ends, bytes sent later queue behind the earlier ones, and a
// receiver set to another rate takes the frame with a framing error.
TEST(Usart, TerminalBytesLandAtTheTerminalsRate) {
  struct Case {
    const char* name;
    std::uint32_t brr;  // at the reset 8 MHz: 69 is 115200 baud (0.6 % off), 83 is 96385
    bool framing_error;
  };
  const Case cases[] = {{"matching rate", 69, false}, {"receiver 16 % slow", 83, true}};
  constexpr Ticks kFrame = 10 * qor::sim::kTicksPerSecond / 115200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorBoard board;
    board.bus().write(kApb2Enr, RCC_APB2ENR_USART1EN | RCC_APB2ENR_IOPAEN, 4);
    board.bus().write(USART1_BASE + 0x08, c.brr, 4);
    board.bus().write(USART1_BASE + 0x0C, USART_CR1_UE | USART_CR1_RE, 4);
    const Ticks start = board.now();
    EXPECT_EQ(board.usart1().send_to_receiver("Q", 115200), start + kFrame);
    EXPECT_EQ(board.usart1().send_to_receiver("7", 115200), start + 2 * kFrame);
    board.clock().advance_to(start + kFrame - 1);
    EXPECT_EQ(board.usart1().peek(0x00, 4) & USART_SR_RXNE, 0u);
    board.clock().advance_to(start + kFrame);
    const std::uint32_t sr = board.usart1().peek(0x00, 4);
    EXPECT_NE(sr & USART_SR_RXNE, 0u);
    EXPECT_EQ((sr & USART_SR_FE) != 0, c.framing_error);
    EXPECT_EQ(board.bus().read(USART1_BASE + 0x04, 4), 'Q');
    board.clock().advance_to(start + 2 * kFrame);
    EXPECT_EQ(board.bus().read(USART1_BASE + 0x04, 4), '7');
    EXPECT_EQ(board.usart1().overruns(), 0u);
  }
}

// Bytes sent while the receiver is off are lost; what follows once it is on lands.
TEST(Usart, TerminalBytesBeforeTheReceiverIsOnAreLost) {
  QorBoard board;
  board.bus().write(kApb2Enr, RCC_APB2ENR_USART1EN, 4);
  board.bus().write(USART1_BASE + 0x08, 69, 4);
  const Ticks first = board.usart1().send_to_receiver("x", 115200);
  board.clock().advance_to(first);
  board.bus().write(USART1_BASE + 0x0C, USART_CR1_UE | USART_CR1_RE, 4);
  EXPECT_EQ(board.usart1().peek(0x00, 4) & USART_SR_RXNE, 0u);
  board.clock().advance_to(board.usart1().send_to_receiver("y", 115200));
  EXPECT_EQ(board.bus().read(USART1_BASE + 0x04, 4), 'y');
}

}  // namespace
