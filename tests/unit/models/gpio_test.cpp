// GPIO pin resolution, bit-band access, the LCKR lock, EXTI edges and RCC clock gating.

#include <gtest/gtest.h>

#include <vector>

#include "Libraries/device/stm32f10x.h"
#include "sim/board/qor_board.h"

namespace {

using qor::sim::Drive;
using qor::sim::QorBoard;

constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kLckr = 0x18;
constexpr std::uint32_t kLckk = 1u << 16;
constexpr std::uint32_t kApb2Enr = RCC_BASE + 0x18;

// Sets bits 2 to 8, the clocks of ports A to G. It has to run before a port is touched, since
// writes to an unclocked port are lost. Bit 0, the AFIO clock, stays off.
void enable_port_clocks(QorBoard& board) { board.bus().write(kApb2Enr, 0x1FC, 4); }

// Configures pin 0 of port D with a CRL nibble and an ODR bit.
void configure_pin0(QorBoard& board, std::uint32_t nibble, bool odr) {
  // The other seven pins get nibble 4, floating input, so they drive nothing.
  board.bus().write(GPIOD_BASE + kCrl, 0x4444'4440u | nibble, 4);
  // For nibble 8 this bit picks the pull direction, 1 up and 0 down; for outputs it is the driven
  // level.
  board.bus().write(GPIOD_BASE + kOdr, odr ? 1 : 0, 4);
}

TEST(GpioPin, ResolvesModesAgainstAttachedDrivers) {
  struct Case {
    const char* name;
    // CNF is the upper two bits, MODE the lower two, and MODE 0 means input. So 0x8 is input with
    // pull, 0x3 push-pull output, 0x7 open-drain output and 0xB alternate push-pull.
    std::uint32_t nibble;  // CNF:MODE
    bool odr;
    Drive device;
    bool level;
    bool contention;
  };
  // A strong driver beats a pull. Two strong drivers that disagree resolve to low and count as
  // contention; two that agree on low do not.
  const Case cases[] = {
      {"floating input follows a strong device", 0x4, false, Drive::kHigh, true, false},
      {"floating input, device pulls down", 0x4, false, Drive::kPullDown, false, false},
      {"pull-up input alone reads high", 0x8, true, Drive::kNone, true, false},
      {"pull-down input alone reads low", 0x8, false, Drive::kNone, false, false},
      {"pull-up input loses to an open-drain low", 0x8, true, Drive::kOpenDrainLow, false, false},
      {"push-pull high against a strong low is contention", 0x3, true, Drive::kLow, false, true},
      {"push-pull high against an open-drain low is contention", 0x3, true, Drive::kOpenDrainLow, false, true},
      {"push-pull low over a device pull-up", 0x3, false, Drive::kPullUp, false, false},
      {"open-drain released, device pulls up", 0x7, true, Drive::kPullUp, true, false},
      {"open-drain low and device open-drain low agree", 0x7, false, Drive::kOpenDrainLow, false, false},
      {"alternate function without a peripheral signal floats to the pull", 0xB, false, Drive::kPullUp, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorBoard board;
    enable_port_clocks(board);
    qor::sim::GpioPort& port = board.gpio('D');
    const int handle = port.attach(0, "device");
    // The device drives before the pin is configured, so the port must resolve against a driver
    // that is already there.
    port.drive(0, handle, c.device);
    configure_pin0(board, c.nibble, c.odr);
    EXPECT_EQ(port.level(0), c.level);
    EXPECT_EQ(board.bus().read(GPIOD_BASE + kIdr, 4) & 1u, c.level ? 1u : 0u);
    // A new board has ODR 0, so push-pull high starts out low and meets the device's low at the
    // ODR write. One event is expected for it.
    EXPECT_EQ(port.contention_events(), c.contention ? 1u : 0u);
  }
}

TEST(GpioPin, AlternateFunctionReachesThePinOnlyInAfModeAndClocked) {
  QorBoard board;
  enable_port_clocks(board);
  qor::sim::GpioPort& port = board.gpio('D');
  // Set while the pin is still an input: the port has to remember the signal and show it once the
  // mode becomes 0xB.
  port.set_alternate(0, true);
  configure_pin0(board, 0x4, false);  // floating input: the peripheral is cut off
  EXPECT_FALSE(port.carries_alternate(0));
  configure_pin0(board, 0xB, false);  // AF push-pull
  EXPECT_TRUE(port.level(0));
  // CRL isn't rewritten, so it is the missing clock alone that cuts the peripheral off.
  board.bus().write(kApb2Enr, 0, 4);  // port clock off
  EXPECT_FALSE(port.carries_alternate(0));
}

TEST(BitBand, WriteChangesExactlyOneBitAndReadsOneBit) {
  QorBoard board;
  enable_port_clocks(board);
  board.bus().write(GPIOB_BASE + kOdr, 0xA5A5, 4);
  // Each bit has its own word in the alias region: byte offset times 32, plus bit number times 4.
  // ODR of port B is at offset 0x10C0C, which gives 0x42218180, and bit 1 is 4 above that.
  const std::uint32_t alias_bit1 = 0x4200'0000 + ((GPIOB_BASE + kOdr - 0x4000'0000) << 5) + (1 << 2);
  const std::uint32_t alias_bit2 = alias_bit1 + 4;
  board.bus().write(alias_bit1, 1, 4);
  board.bus().write(alias_bit2, 0, 4);
  // The low nibble goes from 0101 to 0111 by setting bit 1, then to 0011 by clearing bit 2; the
  // other bits must survive.
  EXPECT_EQ(board.bus().read(GPIOB_BASE + kOdr, 4), 0xA5A3u);
  EXPECT_EQ(board.bus().read(alias_bit1, 4), 1u);
  EXPECT_EQ(board.bus().read(alias_bit2, 4), 0u);
}

TEST(Exti, RisingEdgesOfTheRoutedPinSetThePendingBit) {
  QorBoard board;
  enable_port_clocks(board);
  // The interrupt mask is left untouched: the pending bit must follow from edge selection alone.
  board.bus().write(EXTI_BASE + 0x08, 1u << 0, 4);  // RTSR: line 0 rising
  // Line 0 routes to port A after reset (AFIO clock off: EXTICR cannot change).
  board.bus().write(AFIO_BASE + 0x08, 0x2, 4);
  board.keys().set(qor::sim::Key::kMode, true);  // PA0 rises
  EXPECT_EQ(board.exti().pending() & 1u, 1u);
  board.bus().write(EXTI_BASE + 0x14, 1u, 4);  // PR: write 1 clears
  EXPECT_EQ(board.exti().pending() & 1u, 0u);
  board.keys().set(qor::sim::Key::kMode, false);  // falling edge: not selected
  EXPECT_EQ(board.exti().pending() & 1u, 0u);
  // The pin moved twice, but the falling edge isn't selected and so isn't counted.
  EXPECT_EQ(board.exti().edges_detected(), 1u);
}

TEST(RccGating, WritesToAnUnclockedPeripheralAreLost) {
  QorBoard board;
  board.bus().write(GPIOB_BASE + kBsrr, 0x0001, 4);
  board.bus().write(kApb2Enr, RCC_APB2ENR_IOPBEN, 4);
  EXPECT_EQ(board.bus().read(GPIOB_BASE + kOdr, 4), 0u);  // the write above was lost
  board.bus().write(GPIOB_BASE + kBsrr, 0x0001, 4);
  EXPECT_EQ(board.bus().read(GPIOB_BASE + kOdr, 4), 1u);
  board.bus().write(kApb2Enr, 0, 4);
  // The bit read as 1 just before, so this 0 comes from the clock gate and not from the stored
  // value.
  EXPECT_EQ(board.bus().read(GPIOB_BASE + kOdr, 4), 0u);  // unclocked reads as 0
}

// LCKR: LCKK written 1, 0, 1 with the same LCK bits, then read, locks the
// configuration of the LCK pins until reset.
void write_lckr(QorBoard& board, std::uint32_t value) { board.bus().write(GPIOD_BASE + kLckr, value, 4); }
// Not a plain getter: after a correct key sequence the first read activates the lock, so an extra
// or missing call changes the outcome.
std::uint32_t read_lckr(QorBoard& board) { return board.bus().read(GPIOD_BASE + kLckr, 4); }
std::uint32_t crl(QorBoard& board) { return board.bus().read(GPIOD_BASE + kCrl, 4); }

TEST(GpioLock, KeySequenceFreezesTheLockedPinsUntilReset) {
  QorBoard board;
  enable_port_clocks(board);
  const std::uint32_t pins = 0x0101;  // PD0 and PD8
  write_lckr(board, kLckk | pins);
  write_lckr(board, pins);
  write_lckr(board, kLckk | pins);
  EXPECT_EQ(read_lckr(board), pins) << "the read that activates the lock shows LCKK = 0";
  EXPECT_EQ(read_lckr(board), kLckk | pins) << "the next read confirms the lock";

  // Taken as a baseline so that messages logged earlier don't count; the two added are for PD0 in
  // CRL and PD8 in CRH.
  const std::size_t warnings = board.log().warnings();
  board.bus().write(GPIOD_BASE + kCrl, 0x4444'4433, 4);  // PD0 and PD1 to push-pull outputs
  EXPECT_EQ(crl(board), 0x4444'4434u) << "PD0 keeps its nibble, PD1 takes the new one";
  EXPECT_EQ(board.gpio('D').mode(0), qor::sim::PinMode::kFloating);
  EXPECT_EQ(board.gpio('D').mode(1), qor::sim::PinMode::kOutputPushPull);
  // PD8 is the lowest nibble of CRH, so the one change asked for is refused and the register stays
  // as it was.
  board.bus().write(GPIOD_BASE + kCrh, 0x4444'4443, 4);
  EXPECT_EQ(board.bus().read(GPIOD_BASE + kCrh, 4), 0x4444'4444u);
  EXPECT_EQ(board.log().warnings(), warnings + 2) << "each refused change is logged";

  write_lckr(board, 0);
  EXPECT_EQ(read_lckr(board), kLckk | pins) << "LCKR itself is locked";
  board.bus().write(GPIOD_BASE + kOdr, 1, 4);
  EXPECT_TRUE(board.gpio('D').output_bit(0)) << "the lock leaves the output data alone";

  // Resets the port but not the RCC, so its clock stays on and the next write gets through without
  // enabling it again.
  board.gpio('D').reset();
  EXPECT_EQ(read_lckr(board), 0u);
  board.bus().write(GPIOD_BASE + kCrl, 0x4444'4433, 4);
  EXPECT_EQ(crl(board), 0x4444'4433u);
}

TEST(GpioLock, OnlyTheKeySequenceLocks) {
  struct Case {
    const char* name;
    // The last three writes decide. In 0, 0, 1, 0, 1 they form a good sequence, and in 1, 1, 0, 1
    // the second 1 serves as a new start.
    std::vector<std::uint32_t> writes;
    bool read_after;
    bool locks;
  };
  const std::uint32_t pin0 = 1;
  const Case cases[] = {
      {"no read after the third write", {kLckk | pin0, pin0, kLckk | pin0}, false, false},
      {"LCKK 0, 0, 1", {pin0, pin0, kLckk | pin0}, true, false},
      {"LCKK 1 twice in a row", {kLckk | pin0, kLckk | pin0, kLckk | pin0}, true, false},
      {"LCK bits change in the middle", {kLckk | pin0, 0x2, kLckk | pin0}, true, false},
      {"LCK bits change at the end", {kLckk | pin0, pin0, kLckk | 0x3}, true, false},
      // A write out of turn starts the sequence over.
      {"a stray LCKK 0 before it", {pin0, pin0, kLckk | pin0, pin0, kLckk | pin0}, true, true},
      {"LCKK 1 twice, then 0, 1", {kLckk | pin0, kLckk | pin0, pin0, kLckk | pin0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A lock lasts until reset, so a shared board would carry it into the next row.
    QorBoard board;
    enable_port_clocks(board);
    for (const std::uint32_t value : c.writes) write_lckr(board, value);
    if (c.read_after) {
      // This read completes the sequence and still shows LCKK as 0, so its value is dropped; the
      // next one tells whether the lock took.
      read_lckr(board);
      EXPECT_EQ(read_lckr(board) & kLckk, c.locks ? kLckk : 0u);
    }
    // Tests the effect and not just the flag: pin 0 changes to nibble 3 unless it is locked.
    board.bus().write(GPIOD_BASE + kCrl, 0x4444'4443, 4);
    EXPECT_EQ(crl(board), c.locks ? 0x4444'4444u : 0x4444'4443u);
  }
}

}  // namespace
