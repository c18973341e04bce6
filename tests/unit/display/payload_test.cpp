// The drawing API's payloads, as the display module decodes them from the
// default (serial) link: command code and data bytes, in order.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "display_fixture.h"

namespace {

using qor::sim::DisplayTransaction;
using qor::test::DisplayFixture;

struct Sent {
  std::uint8_t command;
  std::vector<std::uint8_t> data;
  // The defaulted comparison lets whole vectors of sent commands be compared, including their
  // order and number.
  bool operator==(const Sent&) const = default;
};

std::vector<Sent> sent(DisplayFixture& fx) {
  std::vector<Sent> out;
  for (const DisplayTransaction& t : fx.transactions()) {
    // A stream or a malformed transaction fails here and prints the module's error. The check is
    // not fatal, so the full list is still built for the comparison.
    EXPECT_EQ(t.kind, DisplayTransaction::Kind::kCommand) << t.error;
    out.push_back(Sent{t.command, t.data});
  }
  return out;
}

struct Case {
  const char* name;
  std::function<void()> call;
  // An empty list is a requirement too: the call must send nothing at all, as with null text.
  std::vector<Sent> expected;
  // Cases that leave this out demand that the call prints nothing.
  const char* console = "";
};

// Longer than the 95 bytes of text that one command carries, so it has to be cut.
const std::string kLongAscii(100, 'A');
// 94 ASCII bytes, then a double-byte character that would end at byte 96.
const std::string kLongGbk = std::string(94, 'B') + "\xD6\xC7" + "CDEF";

TEST(DrawingApi, PayloadsAsSent) {
  // Coordinates and colours travel as two bytes, high byte first: 312 is sent as 01 38 and 600 as
  // 02 58. The line width and the single settings take one byte.
  const Case cases[] = {
      {"set_font_initdata",
       [] { set_font_initdata(8, 8, 16, 0x07E0, 0xFFF7); },
       {{0x75, {0x00, 0x08, 0x00, 0x08, 0x10, 0x07, 0xE0, 0xFF, 0xF7}}}},
      {"draw_Point_Line_S",
       [] { draw_Point_Line_S(75, 155, 312, 155, 1, 0x001F); },
       {{0xB0, {0x00, 0x4B, 0x00, 0x9B, 0x01, 0x38, 0x00, 0x9B, 0x01, 0x00, 0x1F}}}},
      {"draw_circle_S",
       [] { draw_circle_S(600, 360, 48, 0xF800); },
       {{0xB1, {0x02, 0x58, 0x01, 0x68, 0x00, 0x30, 0xF8, 0x00}}}},
      {"draw_rectangles_S drops colour bits above 15",
       [] { draw_rectangles_S(1, 2, 3, 4, 0xABCDF800); },
       {{0xB2, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0xF8, 0x00}}}},
      {"16x16 text",
       [] { DispChar_UsestandardFont_16x16(16, 32, "AB"); },
       {{0x81, {0x00, 0x10, 0x00, 0x20, 0x41, 0x42}}}},
      {"24x24 text",
       [] { DispChar_UsestandardFont_24x24(0x0102, 0x0304, "\xD6\xC7"); },
       {{0x82, {0x01, 0x02, 0x03, 0x04, 0xD6, 0xC7}}}},
      {"32x32 empty text is the position alone",
       [] { DispChar_UsestandardFont_32x32(5, 6, ""); },
       {{0x83, {0x00, 0x05, 0x00, 0x06}}}},
      {"null text sends nothing", [] { DispChar_UsestandardFont_16x16(1, 2, nullptr); }, {}},
      {"text of 95 bytes is sent whole",
       [] { DispChar_UsestandardFont_16x16(0, 0, std::string(95, 'Z').c_str()); },
       {{0x81,
         [] {
           // The four leading zeros are the text position (0, 0) and do not count towards the 95
           // bytes of text.
           auto d = std::vector<std::uint8_t>{0, 0, 0, 0};
           d.insert(d.end(), 95, 'Z');
           return d;
         }()}}},
      {"over-long text is cut to 95 bytes",
       [] { DispChar_UsestandardFont_16x16(0, 0, kLongAscii.c_str()); },
       {{0x81,
         [] {
           auto d = std::vector<std::uint8_t>{0, 0, 0, 0};
           d.insert(d.end(), 95, 'A');
           return d;
         }()}},
       "text of 100 bytes cut to 95\r\n"},
      {"the cut keeps a double-byte character whole",
       [] { DispChar_UsestandardFont_16x16(0, 0, kLongGbk.c_str()); },
       {{0x81,
         [] {
           // The double-byte character would take text bytes 95 and 96. Cutting at 95 would send
           // its first half alone, so the text ends after the 94 letters.
           auto d = std::vector<std::uint8_t>{0, 0, 0, 0};
           d.insert(d.end(), 94, 'B');
           return d;
         }()}},
       "text of 100 bytes cut to 94\r\n"},
      {"Soft_Reset", [] { Soft_Reset(); }, {{0x5A, {0x01}}}},
      {"set_selftest_mode(0)", [] { set_selftest_mode(0); }, {{0x12, {0x00}}}},
      {"SSD1963_init",
       [] { SSD1963_init(); },
       {{0x01, {}}, {0xE2, {0x23, 0x02, 0x54}}, {0xE0, {0x01}}, {0xE3, {0x01}}}},
      {"backlight", [] { lcd_device.setpwm(50); }, {{0x20, {50}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case means that the transactions and the console text come from this
    // one call.
    DisplayFixture fx(SPI_4SDA);
    fx.fw().firmware(c.call);
    EXPECT_EQ(sent(fx), c.expected);
    EXPECT_EQ(fx.console(), c.console);
    // The payload may match while the framing was wrong, so the module's own error count is
    // checked as well.
    EXPECT_EQ(fx.board().display().protocol_errors(), 0u);
  }
}

TEST(DrawingApi, VersionQueryOnTheSerialLinkPrintsZeros) {
  DisplayFixture fx(SPI_4SDA);
  fx.fw().firmware([] { LCD_DEVICE_READVERSION(); });
  EXPECT_EQ(fx.console(), "VERSION : 0.0\nIC : ");
  // No bus cycle was recorded, so the printed zeros and the empty name do not come from a reply by
  // the module.
  EXPECT_TRUE(fx.cycles().empty());
}

}  // namespace
