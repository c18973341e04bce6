// The picture viewer of the transmit-interface stack without a card: paths,
// console lines (the card's absence among them), the commands and window
// around the stream, refusals, and the black window of a missing file.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "Driver/Display_interface/lcd_cmd.h"
#include "Driver/Display_interface/lcd_init.h"
#include "Driver/key/key.h"
#include "User/picture/picture.h"
#include "User/show_bmp.h"
#include "ti_board.h"

namespace {

using qor::sim::DisplayTransaction;
using qor::test::TiBoard;
using Bytes = std::vector<std::uint8_t>;

struct Started {
  TiBoard ti;
  Started() {
    ti.boot();
    // A white panel, so that a black picture shows.
    ti.fw().firmware([] {
      lcd_device_init();
      Key_GPIO_Config();
      Filesystem_Mount();
      kv2z_lcd_fillcolor(0, 0, 479, 479, WHITE);
    });
  }
  std::size_t black_pixels() {
    const auto& frame = ti->display().frame_buffer();
    return static_cast<std::size_t>(std::count(frame.begin(), frame.end(), BLACK));
  }
};

// Each picture tries to mount the card again, and says why it cannot.
constexpr char kNoCard[] = "SD card not mounted: no card answers (missing, or failed to start) (3)\r\n";

void expect_command(const DisplayTransaction& t, std::uint8_t command, const Bytes& data) {
  EXPECT_EQ(t.kind, DisplayTransaction::Kind::kCommand);
  EXPECT_EQ(t.command, command);
  EXPECT_EQ(t.data, data);
}

// The row buffer comes zeroed from the heap, so the first picture of a missing
// file is black, never what the heap held.
TEST(Viewer, FullScreenPictureOfAMissingFileIsACompleteBlackWindow) {
  Started s;
  s.ti.record([] { LCD_SHOW_BMP(const_cast<char*>("2.bmp")); });
  EXPECT_EQ(s.ti.console(), std::string("path = /480480/2.bmp\n\r\nstart show img\r\n") + kNoCard);
  const auto& t = s.ti.transactions();
  ASSERT_EQ(t.size(), 3u);
  expect_command(t[0], 0x2A, {0x00, 0x00, 0x01, 0xDF});
  expect_command(t[1], 0x2B, {0x00, 0x00, 0x01, 0xDF});
  EXPECT_EQ(t[2].kind, DisplayTransaction::Kind::kStream);
  EXPECT_EQ(t[2].pixels, 480u * 480u);
  EXPECT_EQ(s.black_pixels(), 480u * 480u);
  EXPECT_TRUE(s.ti->gpio('B').level(0)) << "stream closed";
  EXPECT_EQ(s.ti->display().protocol_errors(), 0u);
}

TEST(Viewer, PictureOfGivenSizeSendsModeWindowThenItsPixels) {
  Started s;
  s.ti.record([] { LCD_SHOW_BMP2(200, 200, const_cast<char*>("/1.bmp")); });
  EXPECT_EQ(s.ti.console(), kNoCard);
  const auto& t = s.ti.transactions();
  ASSERT_EQ(t.size(), 4u);
  expect_command(t[0], 0xAC, {0x10});
  expect_command(t[1], 0x2A, {0x00, 0x00, 0x00, 0xC7});
  expect_command(t[2], 0x2B, {0x00, 0x00, 0x00, 0xC7});
  EXPECT_EQ(t[3].kind, DisplayTransaction::Kind::kStream);
  EXPECT_EQ(t[3].pixels, 40000u);
  EXPECT_EQ(s.black_pixels(), 40000u);
  EXPECT_EQ(s.ti->display().protocol_errors(), 0u);
}

// Taken by the first call, even one that is then refused, zeroed, and kept.
TEST(Viewer, RowBufferIsTakenOnceZeroedAndKept) {
  Started s;
  EXPECT_EQ(buff, nullptr);
  s.ti.record([] { LCD_SHOW_BMP2(1366, 4, const_cast<char*>("/1.bmp")); });
  u8* const first = buff;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::count(first, first + 4096, 0), 4096);
  s.ti.record([] { LCD_SHOW_BMP2(4, 4, const_cast<char*>("/1.bmp")); });
  EXPECT_EQ(buff, first);
  s.ti.record([] { LCD_SHOW_BMP(const_cast<char*>("1.bmp")); });
  EXPECT_EQ(buff, first);
}

// The widest row that fits the 4096-byte buffer is 1365 pixels.
TEST(Viewer, PictureOf1365PixelsPerRowIsStreamed) {
  Started s;
  s.ti.record([] { LCD_SHOW_BMP2(1365, 1, const_cast<char*>("/w.bmp")); });
  ASSERT_FALSE(s.ti.transactions().empty());
  EXPECT_EQ(s.ti.transactions().back().pixels, 1365u);
}

struct RefusalCase {
  const char* name;
  void (*body)();
  const char* console;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// 42 characters of name: with "/200200" and the line feed the path needs 50
// characters and its terminator, one more than there is; 41 fit exactly.
constexpr char kLongName[] = "/abcdefghijklmnopqrstuvwxyz0123456789abcde";
static_assert(sizeof kLongName == 43);
constexpr char kLongestName[] = "/abcdefghijklmnopqrstuvwxyz0123456789abcd";

const RefusalCase kRefusalCases[] = {
    {"PathThatDoesNotFit", [] { LCD_SHOW_BMP2(200, 200, const_cast<char*>(kLongName)); },
     "picture path too long (50 of 49 characters)\r\n"},
    {"FullScreenPathThatDoesNotFit",
     [] { LCD_SHOW_BMP(const_cast<char*>("abcdefghijklmnopqrstuvwxyz0123456789abcdefgh.bmp")); },
     "picture path too long (57 of 49 characters)\r\n"},
    {"RowWiderThanTheBuffer", [] { LCD_SHOW_BMP2(1366, 10, const_cast<char*>("/1.bmp")); },
     "picture of 1366 x 10 refused: width must be 1 to 1365\r\n"},
    {"EmptyPicture", [] { LCD_SHOW_BMP2(0, 10, const_cast<char*>("/1.bmp")); },
     "picture of 0 x 10 refused: width must be 1 to 1365\r\n"},
    {"NoName", [] { LCD_SHOW_BMP(nullptr); }, "picture refused: no file name\r\n"},
};

class ViewerRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ViewerRefusal, OneConsoleLineAndNoTraffic) {
  Started s;
  s.ti.record(GetParam().body);
  EXPECT_EQ(s.ti.console(), GetParam().console);
  EXPECT_TRUE(s.ti.cycles().empty());
}

INSTANTIATE_TEST_SUITE_P(Ti, ViewerRefusal, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(Viewer, LongestPathThatFitsIsAccepted) {
  Started s;
  s.ti.record([] { LCD_SHOW_BMP2(2, 2, const_cast<char*>(kLongestName)); });
  EXPECT_EQ(s.ti.console(), kNoCard);
  ASSERT_FALSE(s.ti.transactions().empty());
  EXPECT_EQ(s.ti.transactions().back().pixels, 4u);
}

}  // namespace
