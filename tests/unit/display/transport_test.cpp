// The link transports as they appear on the bus: FSMC cycles grouped by
// chip-select periods, the operation table each link binds, the busy wait.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "display_fixture.h"

namespace {

using qor::test::DisplayFixture;
using Periods = std::vector<std::vector<std::uint16_t>>;

// The first vector comes in by value, so the append changes a private copy and the caller's vector
// stays as it was.
std::vector<std::uint16_t> concat(std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SerialCase {
  // Ends up in SCOPED_TRACE, so a mismatch in the loop says which call produced it.
  const char* name;
  std::function<void()> call;
  Periods expected;
};

// Each inner vector holds the bus values of one chip-select period, so a transfer that raises chip
// select too early, or leaves it low between two commands, fails even if all its values are right.
// The coordinates show the byte order: 799 is 0x031F and goes out as 0x03, 0x1F.
TEST(SerialTransport, BusValuesPerChipSelectPeriod) {
  const SerialCase cases[] = {
      {"QSPI_SETCURSOR(0, 0, 799, 479)",
       [] { QSPI_SETCURSOR(0, 0, 799, 479); },
       {DisplayFixture::single_line({0x02, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x03, 0x1F}),
        DisplayFixture::single_line({0x02, 0x00, 0x2B, 0x00, 0x00, 0x00, 0x01, 0xDF})}},
      {"QSPI_SETPWM(50)", [] { QSPI_SETPWM(50); }, {DisplayFixture::single_line({0x02, 0x00, 0x20, 0x00, 0x32})}},
      {"pixel 0xF800 in a stream",
       [] {
         // The header goes out on one line, then the pixel on four, a nibble per clock with the
         // highest first: 0xF800 becomes F, 8, 0, 0. The start and end calls frame both parts in
         // one period.
         QSPI_SENDSTARTSIGN();
         QSPI_WRITEONEPIX(0xF800);
         QSPI_SENDENDSIGN();
       },
       {concat(DisplayFixture::single_line({0x12, 0x00, 0x2C, 0x00}), {0xF, 0x8, 0x0, 0x0})}},
      {"byte 0xA5 single-line",
       [] {
         // QSPI_WRITECMD is called bare here, so the case drives chip select itself. The expected
         // bits show the highest bit leaving first.
         CS_L();
         QSPI_WRITECMD(0xA5);
         CS_H();
       },
       {{1, 0, 1, 0, 0, 1, 0, 1}}},
      {"QSPI_SENDCMDDATAS with no data sends the header alone",
       [] { QSPI_SENDCMDDATAS(0x5A, nullptr, 0); },
       {DisplayFixture::single_line({0x02, 0x00, 0x5A, 0x00})}},
      {"QSPI_WRITE_PIX writes the whole byte on its second clock",
       [] {
         // For 0xA5 the bus carries 0xA and then the full 0xA5, not 0x5. The low four bits are the
         // nibble of the second clock, and the expected values keep the upper bits as well.
         CS_L();
         QSPI_WRITE_PIX(0x12A5FF);
         CS_H();
       },
       {{0x1, 0x12, 0xA, 0xA5, 0xF, 0xFF}}},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case starts the recording empty, so periods of an earlier call can't count
    // towards this one.
    DisplayFixture fx(SPI_4SDA);
    fx.fw().firmware(c.call);
    EXPECT_EQ(fx.write_periods(), c.expected);
  }
}

// An 8080 write as the module sees it: address line A23, DC (PB1) and the data.
struct Write8080 {
  bool a23;
  bool dc;
  std::uint16_t data;
  // The defaulted comparison covers all three members and lets gtest compare whole nested vectors
  // of writes.
  bool operator==(const Write8080&) const = default;
};

// Groups the writes by chip-select period and leaves reads out. A read between two writes of one
// period doesn't split the group, because last changes on writes only.
std::vector<std::vector<Write8080>> parallel_periods(DisplayFixture& fx) {
  std::vector<std::vector<Write8080>> periods;
  // Has to differ from the period of the first write, otherwise back() would run on an empty
  // vector.
  int last = -2;
  for (const auto& r : fx.cycles()) {
    if (!r.cycle.write) continue;
    if (r.period != last) periods.emplace_back();
    last = r.period;
    periods.back().push_back(Write8080{r.cycle.a23, r.cycle.pb1, r.cycle.data});
  }
  return periods;
}

// Builds the writes expected for one command: the command byte with A23 and DC low, then each data
// value with both high.
std::vector<Write8080> frame(std::uint8_t cmd, std::initializer_list<std::uint16_t> data) {
  std::vector<Write8080> writes{{false, false, cmd}};
  for (std::uint16_t d : data) writes.push_back({true, true, d});
  return writes;
}

TEST(ParallelTransport, SetCursorIsTwoFrames) {
  DisplayFixture fx(FSMC_16BITS);
  fx.fw().firmware([] { FSMC_SETCURSOR(0, 0, 799, 479); });
  const std::vector<std::vector<Write8080>> expected = {frame(0x2A, {0x00, 0x00, 0x03, 0x1F}),
                                                        frame(0x2B, {0x00, 0x00, 0x01, 0xDF})};
  EXPECT_EQ(parallel_periods(fx), expected);
  // Two transactions must have been recorded, and the display's window must end at the inclusive
  // corner 799, 479.
  ASSERT_EQ(fx.transactions().size(), 2u);
  EXPECT_EQ(fx.board().display().engine().window().x1, 799);
  EXPECT_EQ(fx.board().display().engine().window().y1, 479);
}

TEST(ParallelTransport, ReadDatasDiscardsTheDummyCycle) {
  DisplayFixture fx(FSMC_16BITS);
  // The 0xEE filler shows how far the read stores: one byte is asked for, so buffer[1] must keep
  // it.
  u8 buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int stored = 0;
  fx.fw().firmware([&] { stored = FSMC_READDATAS(0x01, buffer, 1); });
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(buffer[0], qor::sim::CommandEngine::kVersion);
  EXPECT_EQ(buffer[1], 0xEE);
  int reads = 0, writes = 0;
  for (const auto& r : fx.cycles()) {
    // Command and reads must share the first chip-select period.
    EXPECT_EQ(r.period, 0);
    (r.cycle.write ? writes : reads) += 1;
  }
  EXPECT_EQ(writes, 1);
  // One stored byte costs two read cycles, because the first one returns the dummy value that is
  // thrown away.
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(fx.cycles().front().cycle.a23);
  EXPECT_TRUE(fx.cycles().back().cycle.a23);
  EXPECT_EQ(fx.board().display().protocol_errors(), 0u);
}

TEST(ParallelTransport, VersionQueryPrintsReplies) {
  // The replies must read the same over both bus widths.
  for (DISPLAY_INTERFACE_ENUM link : {FSMC_8BITS, FSMC_16BITS}) {
    SCOPED_TRACE(link);
    DisplayFixture fx(link);
    fx.fw().firmware([] { LCD_DEVICE_READVERSION(); });
    EXPECT_EQ(fx.console(), "VERSION : 1.0\nIC : QORDM800");
  }
}

TEST(ParallelTransport, SerialPinStepWouldCutTheReadStrobe) {
  // The serial link's set-up makes PD4 (NOE) an input: a read never reaches the module.
  DisplayFixture fx(FSMC_16BITS);
  u8 buffer[1] = {0};
  fx.fw().firmware([&] {
    FSMC_ENABLE(SPI_4SDA);
    FSMC_READDATAS(0x01, buffer, 1);
  });
  EXPECT_NE(buffer[0], qor::sim::CommandEngine::kVersion);
  // Binding the parallel link again must give the read strobe back, which shows that the failed
  // read came from the pin set-up and not from the module.
  fx.fw().firmware([&] {
    FSMC_ENABLE(FSMC_16BITS);
    FSMC_READDATAS(0x01, buffer, 1);
  });
  EXPECT_EQ(buffer[0], qor::sim::CommandEngine::kVersion);
}

struct FillCase {
  const char* name;
  DISPLAY_INTERFACE_ENUM link;
  std::size_t periods;
  std::vector<std::uint16_t> stream;  // the last period: the pixel stream
  const char* console;
};

// The colour 0x1F801 is wider than 16 bits, and each link must send only 0xF801. Its unequal bytes
// also expose a swapped order: F, 8, 0, 1 on the serial link, one value on 16 bits, F8 then 01 on
// 8 bits.
TEST(Transports, OnePixelFillOnEachLink) {
  const FillCase cases[] = {
      {"serial", SPI_4SDA, 3, concat(DisplayFixture::single_line({0x12, 0x00, 0x2C, 0x00}), {0xF, 0x8, 0x0, 0x1}), ""},
      {"8080 16-bit", FSMC_16BITS, 3, {0x2C, 0xF801}, "cnt = 1\nH = F8 L = 01\n"},
      {"8080 8-bit", FSMC_8BITS, 3, {0x2C, 0xF8, 0x01}, "cnt = 1\nH = F8 L = 01\n"},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayFixture fx(c.link);
    fx.fw().firmware([] { lcd_device.fillcolor(10, 10, 10, 10, 0x1F801); });
    const Periods periods = fx.write_periods();
    // Two periods set the window and the third carries the pixels. The assertion must come before
    // back(), which needs a non-empty list.
    ASSERT_EQ(periods.size(), c.periods);
    EXPECT_EQ(periods.back(), c.stream);
    EXPECT_EQ(fx.console(), c.console);
    const auto& frame_buffer = fx.board().display().frame_buffer();
    EXPECT_EQ(frame_buffer[10 * 800 + 10], 0xF801);
    // Both corners of the fill are inclusive, so 10 to 10 is one pixel and its right neighbour
    // must stay untouched.
    EXPECT_EQ(frame_buffer[10 * 800 + 11], 0x0000);
    EXPECT_EQ(fx.board().display().protocol_errors(), 0u);
  }
}

TEST(BindingTable, EightAndSixteenBitDifferInPixelAndFillOnly) {
  DisplayFixture fx(FSMC_8BITS);
  // Both links bind into the one global lcd_device, so each table is copied before the next
  // FSMC_ENABLE overwrites it.
  LCD_DEVICE eight{}, sixteen{};
  fx.fw().firmware([&] {
    FSMC_ENABLE(FSMC_8BITS);
    eight = lcd_device;
    FSMC_ENABLE(FSMC_16BITS);
    sixteen = lcd_device;
  });
  EXPECT_EQ(eight.writeCMD, sixteen.writeCMD);
  EXPECT_EQ(eight.writeData, sixteen.writeData);
  EXPECT_NE(eight.writeonepix, sixteen.writeonepix);
  EXPECT_EQ(eight.setcursor, sixteen.setcursor);
  EXPECT_NE(eight.fillcolor, sixteen.fillcolor);
  EXPECT_EQ(eight.sendcmddata, sixteen.sendcmddata);
  EXPECT_EQ(eight.sendcmddatas, sixteen.sendcmddatas);
  EXPECT_EQ(eight.setpwm, sixteen.setpwm);
  EXPECT_EQ(eight.sendstartsign, sixteen.sendstartsign);
  EXPECT_EQ(eight.sendendsign, sixteen.sendendsign);
  EXPECT_EQ(eight.readdatas, sixteen.readdatas);
  EXPECT_EQ(eight.writeonepix, FSMC8B_WRITEONEPIX);
  EXPECT_EQ(sixteen.fillcolor, FSMC16B_FILLCOLOR);
  EXPECT_EQ(sixteen.width, 800);
  EXPECT_EQ(sixteen.height, 480);
}

TEST(BindingTable, SerialLinkHasTheDefaultRead) {
  DisplayFixture fx(SPI_4SDA);
  EXPECT_EQ(lcd_device.readdatas, lcd_device_default_readdatas);
  EXPECT_EQ(lcd_device.setcursor, QSPI_SETCURSOR);
  u8 buffer[2] = {0x55, 0x55};
  int stored = -1;
  // The default read must report 0 bytes, leave the buffer alone and cause no bus cycle.
  fx.fw().firmware([&] { stored = lcd_device.readdatas(0x01, buffer, 2); });
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(buffer[0], 0x55);
  EXPECT_TRUE(fx.cycles().empty());
}

TEST(BusyWait, HeldBusyStopsTrafficUntilTheTimeOut) {
  DisplayFixture fx(SPI_4SDA);
  fx.board().display().hold_busy(true);
  const qor::sim::Ticks start = fx.board().now();
  fx.fw().firmware([] { QSPI_SETPWM(50); });
  const std::string console = fx.console();
  // The line end is part of the search text, so the time-out message, which continues with a
  // colon, isn't counted.
  const std::string line = "wait busy\r\n";
  std::size_t lines = 0;
  for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) ++lines;
  EXPECT_GT(lines, 100u);
  const std::string timeout = "wait busy: module still busy after 5 s, going on\r\n";
  // Finding the message first also proves that the console is at least that long, so the
  // subtraction in the next check can't wrap.
  ASSERT_NE(console.find(timeout), std::string::npos);
  EXPECT_EQ(console.substr(console.size() - timeout.size()), timeout);
  // Nothing reached the bus while the module was busy; then the transfer went ahead.
  ASSERT_EQ(fx.write_periods().size(), 1u);
  // The first cycle may start up to 10 ms short of the full five seconds.
  EXPECT_GE(fx.cycles().front().cycle.time - start, qor::sim::from_s(5) - qor::sim::from_ms(10));
}

}  // namespace
