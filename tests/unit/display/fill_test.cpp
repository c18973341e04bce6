// Area fill and colour ramp: pixel counts, console lines and what lands in the
// module's frame buffer.

#include <gtest/gtest.h>

#include "display_fixture.h"

namespace {

using qor::sim::DisplayTransaction;
using qor::test::DisplayFixture;

// The w and h fields hold the inclusive far corner, not a size, so pixels is (w - x + 1) * (h - y
// + 1). For 190..210 on both axes that is 21 * 21 = 441.
struct Case {
  const char* name;
  u16 x, y, w, h;
  std::uint64_t pixels;
};

TEST(FillColor, CountsAndConsoleLine) {
  // The 16-bit link: one bus cycle per pixel keeps the full-screen case quick.
  const Case cases[] = {
      {"full screen", 0, 0, 799, 479, 384000},
      {"touch mark", 190, 190, 210, 210, 441},
      {"one pixel", 5, 5, 5, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayFixture fx(FSMC_16BITS);
    fx.fw().firmware([&] { LCD_FILLCOLOR(c.x, c.y, c.w, c.h, 0xF800); });
    EXPECT_EQ(fx.console(), "cnt = " + std::to_string(c.pixels) + "\r\n");
    // The pixel stream is the last of three transactions, so the size is asserted before index 2
    // is read.
    ASSERT_EQ(fx.transactions().size(), 3u);
    const DisplayTransaction& stream = fx.transactions()[2];
    EXPECT_EQ(stream.kind, DisplayTransaction::Kind::kStream);
    EXPECT_EQ(stream.pixels, c.pixels);
    const auto& frame = fx.board().display().frame_buffer();
    EXPECT_EQ(frame[static_cast<std::size_t>(c.y) * 800 + c.x], 0xF800);
    EXPECT_EQ(frame[static_cast<std::size_t>(c.h) * 800 + c.w], 0xF800);
    // With w = 799 the next index, 479 * 800 + 800 = 384000, would lie one past the last pixel, so
    // the full-screen case skips this check.
    if (c.w < 799) {
      EXPECT_EQ(frame[static_cast<std::size_t>(c.h) * 800 + c.w + 1], 0x0000);
    }
  }
}

// With inclusive corners, a right edge one less than the left gives 9 - 10 + 1 = 0 pixels.
TEST(FillColor, EmptyRectangleStillSendsWindowAndSigns) {
  DisplayFixture fx(FSMC_16BITS);
  fx.fw().firmware([] { LCD_FILLCOLOR(10, 10, 9, 10, 0xFFFF); });
  EXPECT_EQ(fx.console(), "cnt = 0\r\n");
  ASSERT_EQ(fx.transactions().size(), 3u);
  EXPECT_EQ(fx.transactions()[2].pixels, 0u);
}

TEST(ColourRamp, ColumnsOfAFullWidthRamp) {
  DisplayFixture fx(FSMC_16BITS);
  fx.fw().firmware([] { LCD_test1(0, 0, 799, 1, 0xFFFF); });
  const auto& frame = fx.board().display().frame_buffer();
  struct Column {
    int x;
    std::uint16_t pixel;
  };
  // red = 31 * c / 799, green = 63 * c / 799, blue = 31 * c / 799.
  const Column columns[] = {{0, 0x0000}, {400, (15 << 11) | (31 << 5) | 15}, {799, 0xFFFF}};
  // Integer division drops the fraction: at column 400, 31 * 400 / 799 gives 15 and 63 * 400 / 799
  // gives 31.
  for (const Column& column : columns) {
    SCOPED_TRACE(column.x);
    EXPECT_EQ(frame[static_cast<std::size_t>(column.x)], column.pixel);
    // The ramp covers y 0 to 1, so the second row, 800 pixels further on, must repeat the first.
    EXPECT_EQ(frame[800 + static_cast<std::size_t>(column.x)], column.pixel);
  }
  EXPECT_EQ(fx.console(), "");
}

}  // namespace
