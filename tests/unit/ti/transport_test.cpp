// The two 8080 transports of the transmit-interface stack, on recorded FSMC
// cycles, each against a module that speaks its link.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <utility>

#include "Driver/Display_interface/interface/8080_16b.h"
#include "Driver/Display_interface/interface/8080_8b.h"
#include "Driver/Display_interface/lcd_init.h"
#include "ti_board.h"

namespace {

using qor::test::cmd_cycle;
using qor::test::Cycle;
using qor::test::data_cycle;
using qor::test::describe;
using qor::test::param_cycle;
using qor::test::read_cycle;
using qor::test::TiBoard;

// The bus and pins set up by the transport's own enable, without the start-up's delay.
void enable_both(TiBoard& ti) {
  // The timer started by boot() has to run before any transport call, since the waits and strobes
  // are timed with it. Only the 16-bit enable follows: the 8-bit functions drive the same bus and
  // pins, so their cases run on this set-up too.
  ti.boot();
  ti.fw().firmware([] { _8080_16b_enable(); });
}

// One bus scenario: the module is switched to `link`, `body` runs as firmware with recording on,
// and the recorded cycles must equal `expected` in number, order and pin levels.
struct BusCase {
  const char* name;
  qor::sim::DisplayLink link;  // the module speaks the transport under test
  std::function<void()> body;
  std::vector<Cycle> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

constexpr auto k16 = qor::sim::DisplayLink::k8080Bits16;
constexpr auto k8 = qor::sim::DisplayLink::k8080Bits8;

u8 kF800[] = {0xF8, 0x00};
// An odd number of bytes, so that the 16-bit transport is left with half a word at the end.
u8 k123456[] = {0x12, 0x34, 0x56};
u8 kParams[] = {0x00, 0x01, 0x00, 0x02};

const BusCase kBusCases[] = {
    {"PixelPairIsOneWordHighByteFirst16Bit",
     k16,
     [] {
       _8080_16b_writestartsign();
       // The length counts bytes, not pixels: F8 and 00 are joined to the single word 0xF800.
       _8080_16b_writepix(kF800, 2);
       _8080_16b_writeendsign();
     },
     {cmd_cycle(0x2C), data_cycle(0xF800)}},
    {"OddLastByteGoesAloneInTheHighHalf16Bit",
     k16,
     [] {
       _8080_16b_writestartsign();
       // 12 34 fill the first word; the left-over 56 becomes 0x5600, with the low half zero, and
       // not 0x0056.
       _8080_16b_writepix(k123456, 3);
       _8080_16b_writeendsign();
     },
     {cmd_cycle(0x2C), data_cycle(0x1234), data_cycle(0x5600)}},
    {"LengthZeroWritesNothing16Bit",
     k16,
     [] {
       _8080_16b_writestartsign();
       // The start sign has already sent 0x2C, so that cycle remains even though no pixel follows.
       _8080_16b_writepix(kF800, 0);
       _8080_16b_writeendsign();
     },
     {cmd_cycle(0x2C)}},
    {"EachPixelByteIsOneZeroExtendedWord8Bit",
     k8,
     [] {
       _8080_8b_writestartsign();
       // The same two bytes that make one word on 16 bits take two cycles here, each with the
       // upper data lines at zero.
       _8080_8b_writepix(kF800, 2);
       _8080_8b_writeendsign();
     },
     {cmd_cycle(0x2C), data_cycle(0x00F8), data_cycle(0x0000)}},
    {"LengthZeroWritesNothing8Bit",
     k8,
     [] {
       _8080_8b_writestartsign();
       _8080_8b_writepix(kF800, 0);
       _8080_8b_writeendsign();
     },
     {cmd_cycle(0x2C)}},
    {"ParametersGoToTheCommandAddressWithDcHigh16Bit",
     k16,
     [] {
       _8080_16b_writecmd(0x2A);
       // Parameters are not paired like pixels: four bytes give four words. A23 stays low as for
       // the command, so only DC tells the two apart.
       _8080_16b_writedatas(kParams, 4);
       _8080_16b_writeendsign();
     },
     {cmd_cycle(0x2A), param_cycle(0x00), param_cycle(0x01), param_cycle(0x00), param_cycle(0x02)}},
    {"ParametersGoToTheDataAddressWithDcHigh8Bit",
     k8,
     [] {
       _8080_8b_writecmd(0x2A);
       // Here A23 goes high together with DC; this is the one difference from the 16-bit parameter
       // cycles above.
       _8080_8b_writedatas(kParams, 4);
       _8080_8b_writeendsign();
     },
     {cmd_cycle(0x2A), data_cycle(0x00), data_cycle(0x01), data_cycle(0x00), data_cycle(0x02)}},
};

class TransportBus : public testing::TestWithParam<BusCase> {};

TEST_P(TransportBus, CyclesAreTheExpectedOnes) {
  TiBoard ti;
  // Replaces the link that TiBoard chose from the build's configuration, so both transports are
  // tested in either build.
  ti->display().configure(GetParam().link, 480, 480);
  enable_both(ti);
  ti.record(GetParam().body);
  EXPECT_EQ(ti.cycles(), GetParam().expected) << describe(ti.cycles());
  // PB0 high means deselected. Each body ends with its end sign, which has to raise the line
  // again.
  EXPECT_TRUE(ti->gpio('B').level(0)) << "chip select released";
  EXPECT_EQ(ti->display().protocol_errors(), 0u);
}

// The case name becomes part of the test name, so it must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ti, TransportBus, testing::ValuesIn(kBusCases),
                         [](const testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

TEST(TransportPins, WritedatasOfLengthZeroOnlySetsDc) {
  for (auto* writedatas : {_8080_16b_writedatas, _8080_8b_writedatas}) {
    TiBoard ti;
    enable_both(ti);
    // DC is put low first; otherwise a pin that was already high would hide a writedatas that
    // never sets it.
    ti.fw().firmware([] { _8080_16b_set_dc_value(0); });
    ASSERT_FALSE(ti->gpio('B').level(1));
    ti.record([writedatas] { writedatas(kParams, 0); });
    EXPECT_TRUE(ti.cycles().empty()) << describe(ti.cycles());
    EXPECT_TRUE(ti->gpio('B').level(1));
    EXPECT_TRUE(ti->gpio('B').level(0)) << "chip select untouched";
  }
}

TEST(TransportPins, SettersTakeAnyNonZeroValueAsHigh) {
  TiBoard ti;
  enable_both(ti);
  // 0x80 and, further down, 2 both have bit 0 clear, so a setter that looked only at the lowest
  // bit would drive the pin low and fail here.
  ti.fw().firmware([] {
    _8080_16b_set_cs_value(0);
    _8080_16b_set_dc_value(0x80);
  });
  EXPECT_FALSE(ti->gpio('B').level(0));
  EXPECT_TRUE(ti->gpio('B').level(1));
  // Both pins start from the opposite level left by the 16-bit setters, so each 8-bit setter has
  // to cause a real change on the same PB0 and PB1.
  ti.fw().firmware([] {
    _8080_8b_set_cs_value(2);
    _8080_8b_set_dc_value(0);
  });
  EXPECT_TRUE(ti->gpio('B').level(0));
  EXPECT_FALSE(ti->gpio('B').level(1));
}

// One CS-low period: the command with DC low, then its parameters with DC high.
TEST(TransportPins, CommandIsOneChipSelectPeriod) {
  TiBoard ti;
  enable_both(ti);
  std::vector<bool> cs_edges;
  // Registered after the enable, so that pin changes during set-up are not counted as edges of the
  // command.
  ti->gpio('B').on_change(0, [&cs_edges](int, bool level) { cs_edges.push_back(level); });
  u8 on = 1;
  ti.record([&on] {
    _8080_16b_writecmd(0x12);
    _8080_16b_writedatas(&on, 1);
    _8080_16b_writeendsign();
  });
  // One fall and one rise. Releasing the chip select between command and parameter would give four
  // edges, and the module would see the two as separate transactions.
  EXPECT_EQ(cs_edges, (std::vector<bool>{false, true}));
  EXPECT_EQ(ti.cycles(), (std::vector<Cycle>{cmd_cycle(0x12), param_cycle(0x01)})) << describe(ti.cycles());
  ASSERT_EQ(ti.transactions().size(), 1u);
  EXPECT_EQ(ti.transactions()[0].command, 0x12);
  EXPECT_TRUE(ti->display().engine().self_test());
}

// A version read on either transport: the dummy byte, then the reply byte, each after RD has been
// low for 5 ms; only the reply byte lands in the buffer.
TEST(TransportRead, DummyByteThenReplyByteEachFramedByTheReadStrobe) {
  // Each read function is paired with the link it needs, because the module must answer in the
  // same bus width.
  const std::pair<void (*)(u8, u8*, u16), qor::sim::DisplayLink> kReads[] = {{_8080_16b_readcmddatas, k16},
                                                                             {_8080_8b_readcmddatas, k8}};
  for (const auto& [readcmddatas, link] : kReads) {
    TiBoard ti;
    ti->display().configure(link, 480, 480);
    enable_both(ti);
    // 0xEE is a filler that shows which bytes were written: the first must be replaced, the second
    // must survive.
    u8 buf[2] = {0xEE, 0xEE};
    ti.record([&buf, fn = readcmddatas] { fn(0x01, buf, 1); });
    // A read of len bytes takes len + 2 cycles: the command, the dummy and the replies, so 3 for
    // one byte. The assertion guards the indexing below.
    ASSERT_EQ(ti.cycles().size(), 3u) << describe(ti.cycles());
    EXPECT_EQ(ti.cycles()[0], cmd_cycle(0x01));
    EXPECT_EQ(ti.cycles()[1], read_cycle(0x0000));
    EXPECT_EQ(ti.cycles()[2], read_cycle(qor::sim::CommandEngine::kVersion));
    // The microsecond timer may be up to one count into its first microsecond.
    const qor::sim::Ticks strobe = qor::sim::from_ms(5) - qor::sim::from_us(1);
    EXPECT_GE(ti.times()[1] - ti.times()[0], strobe);
    EXPECT_GE(ti.times()[2] - ti.times()[1], strobe);
    EXPECT_EQ(buf[0], qor::sim::CommandEngine::kVersion);
    EXPECT_EQ(buf[1], 0xEE) << "nothing stored past len";
    EXPECT_TRUE(ti->gpio('B').level(0)) << "the read closes its own chip select";
    EXPECT_TRUE(ti->gpio('D').output_bit(4)) << "RD output bit left high";
    EXPECT_EQ(ti->display().protocol_errors(), 0u);
  }
}

// The dummy byte has a place of its own: a read of nothing leaves the buffer alone.
TEST(TransportRead, LengthZeroTouchesNoByteOfTheBuffer) {
  TiBoard ti;
  enable_both(ti);
  u8 buf = 0xEE;
  ti.record([&buf] { _8080_16b_readcmddatas(0x01, &buf, 0); });
  EXPECT_EQ(buf, 0xEE);
  // The command and the dummy still go out; the length bounds only the replies.
  EXPECT_EQ(ti.cycles().size(), 2u) << describe(ti.cycles());
}

TEST(TransportBusy, CommandWaitsForTheBusyLineAndPrintsWhileItWaits) {
  TiBoard ti;
  enable_both(ti);
  ti->display().hold_busy(true);
  // The release is scheduled on the simulated clock, so it fires while the firmware is inside its
  // wait loop.
  ti->clock().schedule_in(qor::sim::from_ms(20), [&ti] { ti->display().hold_busy(false); });
  const qor::sim::Ticks start = ti->now();
  ti.record([] {
    _8080_16b_writecmd(0x5A);
    _8080_16b_writeendsign();
  });
  ASSERT_EQ(ti.cycles().size(), 1u);
  EXPECT_GE(ti.times()[0] - start, qor::sim::from_ms(20));
  // Searched for and not compared whole, as the text may be repeated for as long as the wait
  // lasts.
  EXPECT_NE(ti.console().find("wait busy\r\n"), std::string::npos);
}

// A module that never gets ready holds a command for the wait's bound only, then
// the command goes out with one line that says so.
TEST(TransportBusy, ModuleThatStaysBusyCostsTheBoundedWaitOnce) {
  TiBoard ti;
  enable_both(ti);
  ti->display().hold_busy(true);
  const qor::sim::Ticks start = ti->now();
  ti.record([] {
    _8080_16b_writecmd(0x5A);
    _8080_16b_writeendsign();
  });
  ASSERT_EQ(ti.cycles().size(), 1u);
  // The only cycle is the command itself, so its time stamp measures the whole wait: 5 s, give or
  // take 10 ms.
  EXPECT_NEAR(qor::sim::to_seconds(ti.times()[0] - start), 5.0, 0.01);
  EXPECT_NE(ti.console().find("wait busy: module still busy after 5 s, going on\r\n"), std::string::npos);
}

TEST(TransportDelay, OnlyTheLowSixteenBitsCount) {
  TiBoard ti;
  ti.boot();
  const qor::sim::Ticks start = ti->now();
  // 0x10000 + 3 is 65539; cut to 16 bits it is 3, so 3 ms pass and not more than 65 s.
  ti.fw().firmware([] { _8080_16b_delay(0x10000u + 3); });
  EXPECT_NEAR(qor::sim::to_seconds(ti->now() - start), 0.003, 0.0002);
}

struct BindCase {
  const char* name;
  void (*init)();
  LCD_Transmit expected;
};

// The values follow the member order of LCD_Transmit. The trailing zeros are never compared, as
// the test checks the sizes against its own values.
const BindCase kBindCases[] = {
    {"SixteenBit",
     _8080_16b_transmit_init,
     {_8080_16b_writecmd, _8080_16b_writedatas, _8080_16b_writestartsign, _8080_16b_writeendsign, _8080_16b_writepix,
      _8080_16b_readcmddatas, _8080_16b_delay, 0, 0}},
    {"EightBit",
     _8080_8b_transmit_init,
     {_8080_8b_writecmd, _8080_8b_writedatas, _8080_8b_writestartsign, _8080_8b_writeendsign, _8080_8b_writepix,
      _8080_8b_readcmddatas, _8080_8b_delay, 0, 0}},
};

TEST(TransportInit, StoresTheSevenOperationsAndLeavesTheSizes) {
  for (const BindCase& c : kBindCases) {
    SCOPED_TRACE(c.name);
    TiBoard ti;
    // Two different non-zero sizes, so that clearing, overwriting or swapping them in the init
    // would show.
    lcd_transmit.width = 7;
    lcd_transmit.height = 9;
    c.init();
    EXPECT_EQ(lcd_transmit.writecmd, c.expected.writecmd);
    EXPECT_EQ(lcd_transmit.writedatas, c.expected.writedatas);
    EXPECT_EQ(lcd_transmit.writestartsign, c.expected.writestartsign);
    EXPECT_EQ(lcd_transmit.writeendsign, c.expected.writeendsign);
    EXPECT_EQ(lcd_transmit.writepix, c.expected.writepix);
    EXPECT_EQ(lcd_transmit.readcmddatas, c.expected.readcmddatas);
    EXPECT_EQ(lcd_transmit.delay, c.expected.delay);
    EXPECT_EQ(lcd_transmit.width, 7);
    EXPECT_EQ(lcd_transmit.height, 9);
  }
}

TEST(TransportInit, RecordDoesNothingBeforeItIsBound) {
  TiBoard ti;
  ti.boot();
  u8 byte = 0;
  // The calls go through the pointers without a null check, so the entries must be callable before
  // any transport_init. record() also fails the test if the firmware stops on one of them.
  ti.record([&byte] {
    lcd_transmit.writecmd(0x12);
    lcd_transmit.writedatas(&byte, 1);
    lcd_transmit.writepix(&byte, 1);
    lcd_transmit.writeendsign();
  });
  EXPECT_TRUE(ti.cycles().empty());
}

}  // namespace
