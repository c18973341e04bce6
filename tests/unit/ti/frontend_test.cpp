// The kv2z_ command front-end: the payloads that reach the module, as its
// transactions, and the fill's pixels on the bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "Driver/Display_interface/lcd_cmd.h"
#include "Driver/Display_interface/lcd_init.h"
#include "ti_board.h"

namespace {

using qor::sim::DisplayTransaction;
using qor::test::describe;
using qor::test::TiBoard;
using Bytes = std::vector<std::uint8_t>;

// What one transaction carried: a command with its bytes, or a stream (0x2C)
// with its pixel count.
struct Seen {
  std::uint8_t command;
  Bytes data;
  // The default lets the table leave out the count for plain commands; only streams name it.
  std::uint64_t pixels = 0;
  bool operator==(const Seen&) const = default;
};

// A transaction the display model marked as an error fails the test here but stays in the list, so
// the comparison still shows where it came.
std::vector<Seen> seen(const std::vector<DisplayTransaction>& transactions) {
  std::vector<Seen> out;
  for (const DisplayTransaction& t : transactions) {
    EXPECT_NE(t.kind, DisplayTransaction::Kind::kError) << t.error;
    out.push_back(Seen{t.command, t.data, t.pixels});
  }
  return out;
}

// Overloads the imported describe for the reduced form, to make a failed comparison readable in
// hex.
std::string describe(const std::vector<Seen>& list) {
  std::string out;
  for (const Seen& s : list) {
    char head[48];
    std::snprintf(head, sizeof head, "%02X (%zu bytes, %llu pixels):", s.command, s.data.size(),
                  static_cast<unsigned long long>(s.pixels));
    out += head;
    for (std::uint8_t b : s.data) {
      std::snprintf(head, sizeof head, " %02X", b);
      out += head;
    }
    out += "\n";
  }
  return out;
}

// The start-up, then recording of `body` alone.
struct Started {
  TiBoard ti;
  // The start-up runs before any record call, so its own commands do not appear among the
  // transactions a test compares.
  Started() {
    ti.boot();
    ti.fw().firmware([] { lcd_device_init(); });
  }
};

struct PayloadCase {
  // Becomes the end of the gtest name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::function<void()> body;
  std::vector<Seen> expected;
};

// gtest finds this through the argument's namespace and prints the case name; otherwise it would
// dump the struct's raw bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

// 25 bytes over the 95-byte limit and all single-byte characters, so the cut falls exactly at the
// limit.
const std::string kLongAscii(120, 'a');
// 94 single bytes and two GBK characters: the first character would straddle the 95-byte limit.
const std::string kLongGbk = std::string(94, 'b') + "\xB4\xA5\xC3\xFE";

// Builds the expected payload of a text command: x and y high byte first, then the text without a
// terminator. (16, 32) with "AB" gives 00 10 00 20 41 42.
Bytes text_payload(std::uint16_t x, std::uint16_t y, const std::string& text) {
  Bytes out{static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y >> 8),
            static_cast<std::uint8_t>(y)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Numbers of 16 bits go out high byte first: 479 is 01 DF. A window is split by axis, so corners
// (1, 2) and (300, 400) give 1 and 300 to 0x2A, 2 and 400 to 0x2B; four different values reveal a
// swap. Colour 0x1F800 loses its top bit and becomes F8 00. A fill whose right edge 9 lies left of
// its start 10 still sends the window and an 0x2C stream with 0 pixels. Empty text still sends its
// position, whereas a null pointer sends no command.
const PayloadCase kPayloadCases[] = {
    {"WindowOfTheWholePanel",
     [] { kv2z_set_display_window(0, 0, 479, 479); },
     {{0x2A, {0x00, 0x00, 0x01, 0xDF}}, {0x2B, {0x00, 0x00, 0x01, 0xDF}}}},
    {"WindowCornersGoToTheirEdges",
     [] { kv2z_set_display_window(1, 2, 300, 400); },
     {{0x2A, {0x00, 0x01, 0x01, 0x2C}}, {0x2B, {0x00, 0x02, 0x01, 0x90}}}},
    {"Backlight50", [] { kv2z_set_pwm(50); }, {{0x20, {0x32}}}},
    {"RotationOne", [] { kv2z_set_rotation_angle(1); }, {{0xAD, {0x01}}}},
    {"SoftReset", [] { kv2z_soft_reset(); }, {{0x5A, {0x01}}}},
    {"SelfTestOn", [] { kv2z_set_selftest_mode(1); }, {{0x12, {0x01}}}},
    {"SelfTestOff", [] { kv2z_set_selftest_mode(0); }, {{0x12, {0x00}}}},
    {"FontSettings",
     [] { kv2z_set_font_initdata(8, 8, 16, 0x07E0, 0xFFF7); },
     {{0x75, {0x00, 0x08, 0x00, 0x08, 0x10, 0x07, 0xE0, 0xFF, 0xF7}}}},
    {"Line",
     [] { kv2z_draw_point_line_s(75, 155, 312, 155, 1, 0x001F); },
     {{0xB0, {0x00, 0x4B, 0x00, 0x9B, 0x01, 0x38, 0x00, 0x9B, 0x01, 0x00, 0x1F}}}},
    {"Circle",
     [] { kv2z_draw_circle_s(360, 360, 48, 0xF800); },
     {{0xB1, {0x01, 0x68, 0x01, 0x68, 0x00, 0x30, 0xF8, 0x00}}}},
    {"RectangleSendsOnlyTheLowSixteenBitsOfTheColour",
     [] { kv2z_draw_rectangles_s(1, 2, 3, 4, 0x1F800); },
     {{0xB2, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0xF8, 0x00}}}},
    {"Text16WithoutItsTerminator",
     [] { kv2z_dispchar_usestandardfont_16x16(16, 32, "AB"); },
     {{0x81, {0x00, 0x10, 0x00, 0x20, 0x41, 0x42}}}},
    {"Text24", [] { kv2z_dispchar_usestandardfont_24x24(1, 2, "x"); }, {{0x82, {0x00, 0x01, 0x00, 0x02, 0x78}}}},
    {"Text32",
     [] { kv2z_dispchar_usestandardfont_32x32(48, 200, "\xB4\xA5"); },
     {{0x83, {0x00, 0x30, 0x00, 0xC8, 0xB4, 0xA5}}}},
    {"EmptyTextIsThePositionAlone",
     [] { kv2z_dispchar_usestandardfont_16x16(16, 32, ""); },
     {{0x81, {0x00, 0x10, 0x00, 0x20}}}},
    {"NullTextSendsNothing", [] { kv2z_dispchar_usestandardfont_16x16(16, 32, nullptr); }, {}},
    {"LongTextIsCutTo95Bytes",
     [] { kv2z_dispchar_usestandardfont_16x16(0, 0, kLongAscii.c_str()); },
     {{0x81, text_payload(0, 0, std::string(95, 'a'))}}},
    {"LongTextIsNeverCutInsideAGbkCharacter",
     [] { kv2z_dispchar_usestandardfont_16x16(0, 0, kLongGbk.c_str()); },
     {{0x81, text_payload(0, 0, std::string(94, 'b'))}}},
    {"FillOfOnePixel",
     [] { kv2z_lcd_fillcolor(10, 10, 10, 10, RED); },
     {{0x2A, {0x00, 0x0A, 0x00, 0x0A}}, {0x2B, {0x00, 0x0A, 0x00, 0x0A}}, {0x2C, {}, 1}}},
    {"FillOfAnEmptyRectangleStillFramesTheStream",
     [] { kv2z_lcd_fillcolor(10, 10, 9, 10, RED); },
     {{0x2A, {0x00, 0x0A, 0x00, 0x09}}, {0x2B, {0x00, 0x0A, 0x00, 0x0A}}, {0x2C, {}, 0}}},
};

class FrontEndPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(FrontEndPayload, ModuleReceivesExactlyTheseTransactions) {
  Started s;
  s.ti.record(GetParam().body);
  EXPECT_EQ(seen(s.ti.transactions()), GetParam().expected) << describe(seen(s.ti.transactions()));
  // The right transactions are not enough: the display model must also have counted no protocol
  // error.
  EXPECT_EQ(s.ti->display().protocol_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ti, FrontEndPayload, testing::ValuesIn(kPayloadCases),
                         [](const testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

TEST(FrontEndText, CutIsReportedOnTheConsole) {
  Started s;
  s.ti.record([] { kv2z_dispchar_usestandardfont_32x32(0, 0, kLongGbk.c_str()); });
  // The text is 94 + 2 x 2 = 98 bytes. Cutting at 95 would keep half of the first GBK character,
  // so the cut moves back to 94.
  EXPECT_EQ(s.ti.console(), "text of 98 bytes cut to 94\r\n");
}

// Every pixel of a full-panel fill is the colour high byte first: one bus word
// 0x07E0 on 16 bits, the bytes 07 E0 on 8 bits; and the panel shows it.
TEST(FrontEndFill, FullPanelSendsTheColourForEachOf230400Pixels) {
  Started s;
  s.ti.record([] { kv2z_lcd_fillcolor(0, 0, 479, 479, GREEN); });
  std::uint64_t pixel_words = 0;
  // Collects mismatches in one flag, so that a wrong colour gives one failure instead of one per
  // pixel, and the loop still counts all the words.
  bool other = false;
  const auto& cycles = s.ti.cycles();
  const auto start = std::find(cycles.begin(), cycles.end(), qor::test::cmd_cycle(0x2C));
  // Must stop the test here: without the stream command, the start index below would lie past the
  // end of the cycles.
  ASSERT_NE(start, cycles.end());
  // Everything recorded after the 0x2C command must be pixel data, so a stray cycle at the end
  // also fails, by its value or by the count.
  for (std::size_t i = static_cast<std::size_t>(start - cycles.begin()) + 1; i < cycles.size(); ++i) {
#if INTERFACE_8080_8B
    // On 8 bits a pixel takes two bus words: even positions carry the high byte 07, odd ones the
    // low byte E0.
    const std::uint16_t expected = (pixel_words % 2 == 0) ? 0x07 : 0xE0;
#else
    const std::uint16_t expected = 0x07E0;
#endif
    other |= cycles[i].data != expected;
    ++pixel_words;
  }
#if INTERFACE_8080_8B
  EXPECT_EQ(pixel_words, 2u * 230400u);
#else
  EXPECT_EQ(pixel_words, 230400u);
#endif
  EXPECT_FALSE(other);
  const auto& frame = s.ti->display().frame_buffer();
  // 480 x 480 is 230400, so the whole panel must show the colour; this checks the window as well
  // as the stream.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), GREEN), 230400);
  // The two window commands and the stream. ASSERT, because the next line reads the third entry.
  ASSERT_EQ(s.ti.transactions().size(), 3u);
  EXPECT_EQ(s.ti.transactions()[2].pixels, 230400u);
}

// The module answers version 1.0 and its controller name; the read of one
// byte then eight costs at least (1 + 1 + 8 + 1) x 5 ms.
TEST(FrontEndVersion, ReadsIntoTheCallersBufferAndPrintsBothLines) {
  Started s;
  // Byte 0 takes the version and the next eight the name; the tenth stays zero and ends the string
  // compared below.
  u8 version[10] = {};
  const qor::sim::Ticks start = s.ti->now();
  s.ti.record([&version] { kv2z_lcd_read_version(version); });
  EXPECT_GE(s.ti->now() - start, qor::sim::from_ms(55));
  EXPECT_EQ(version[0], qor::sim::CommandEngine::kVersion);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(version + 1)), qor::sim::CommandEngine::kControllerName);
  // The read may first wait out the busy time of the start-up's rotation command.
  const std::string lines =
      std::string("\r\n VERSION : 1.0\r\nIC : ") + qor::sim::CommandEngine::kControllerName + " \r\n";
  const std::string console = s.ti.console();
  // ASSERT, because the sizes are unsigned: with a shorter console text the subtraction below
  // would wrap around.
  ASSERT_GE(console.size(), lines.size());
  EXPECT_EQ(console.substr(console.size() - lines.size()), lines);
}

// A caller's buffer without a terminator after the name is not read past it.
TEST(FrontEndVersion, NameIsPrintedWithAtMostEightCharacters) {
  Started s;
  u8 version[10];
  // With no zero in the buffer beforehand, the tenth byte stays 'z'. If printing ran past the
  // eight name bytes, that 'z' would come before the " \r\n" and the search would fail.
  std::memset(version, 'z', sizeof version);
  s.ti.record([&version] { kv2z_lcd_read_version(version); });
  EXPECT_NE(s.ti.console().find(std::string("IC : ") + qor::sim::CommandEngine::kControllerName + " \r\n"),
            std::string::npos);
}

}  // namespace
