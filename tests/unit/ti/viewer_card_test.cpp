// The picture viewer of the transmit-interface stack with a card: the file it
// opens, the pixel conversion on the bus, pictures on the panel, and the black
// it sends where a file has no bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Driver/Display_interface/lcd_cmd.h"
#include "Driver/Display_interface/lcd_init.h"
#include "User/picture/picture.h"
#include "User/show_bmp.h"
#include "support/bmp.h"
#include "support/card_slot.h"
#include "support/test_card.h"
#include "ti_board.h"

namespace {

using qor::test::Bgr;
using qor::test::BmpPicture;
using qor::test::CardFile;
using qor::test::rgb565;
using qor::test::TiBoard;

constexpr int kSide = 480;

// Pictures that differ in every pixel, so that the wrong file shows.
Bgr gradient(int x, int y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x + y)};
}
Bgr checker(int x, int y) { return ((x / 8 + y / 8) % 2) ? Bgr{0xFF, 0x00, 0x00} : Bgr{0x00, 0xFF, 0x80}; }
// b, g, r = 10 20 30 (hex), then pure red.
Bgr two_pixels(int x, int) { return x == 0 ? Bgr{0x10, 0x20, 0x30} : Bgr{0x00, 0x00, 0xFF}; }

const std::vector<CardFile> kFiles = {
    {"/480480/1.bmp", BmpPicture::of(480, 480, checker).file_bytes()},
    {"/480480/2.bmp", BmpPicture::of(480, 480, gradient).file_bytes()},
    {"/200200/1.bmp", BmpPicture::of(200, 200, gradient).file_bytes()},
    {"/200200/t.bmp", BmpPicture::of(2, 1, two_pixels).file_bytes()},
    // 2 x 2, but only its bottom row's first pixel is in the file.
    {"/200200/s.bmp", BmpPicture::of(1, 1, two_pixels).file_bytes()},
};

// A white panel, the card mounted, the stack started.
struct Mounted {
  TiBoard ti;
  explicit Mounted(const char* name) {
    qor::test::insert_card(ti.fw().board(), qor::test::make_card(name, kFiles));
    ti.boot();
    ti.fw().firmware([this] {
      lcd_device_init();
      mounted_ = Filesystem_Mount();
      kv2z_lcd_fillcolor(0, 0, 479, 479, WHITE);
    });
    EXPECT_EQ(mounted_, 1) << "card mounted";
  }
  // The panel pixel at the firmware's (x, y): drawing is turned by 90 degrees.
  std::uint16_t at(int x, int y) {
    return ti->display().frame_buffer()[static_cast<std::size_t>(x) * kSide + static_cast<std::size_t>(kSide - 1 - y)];
  }
  // Data words of the last pixel stream as they left the bus.
  std::vector<std::uint16_t> stream_words() {
    std::vector<std::uint16_t> words;
    const auto& cycles = ti.cycles();
    std::size_t i = cycles.size();
    while (i > 0 && !(cycles[i - 1] == qor::test::cmd_cycle(0x2C))) --i;
    for (; i < cycles.size(); ++i) words.push_back(cycles[i].data);
    return words;
  }
  uint8_t mounted_ = 0;
};

TEST(ViewerCard, FullScreenPictureComesFromThePanelSizeFolderPixelExact) {
  Mounted m("full");
  m.ti.record([] { LCD_SHOW_BMP(const_cast<char*>("2.bmp")); });
  EXPECT_EQ(m.ti.console(), "path = /480480/2.bmp\n\r\nstart show img\r\n");
  std::size_t wrong = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) wrong += m.at(x, y) != rgb565(gradient(x, y));
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(m.ti->display().protocol_errors(), 0u);
}

TEST(ViewerCard, PictureOfGivenSizeComesFromFolder200200) {
  Mounted m("small");
  m.ti.record([] { LCD_SHOW_BMP2(200, 200, const_cast<char*>("/1.bmp")); });
  std::size_t wrong = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) wrong += m.at(x, y) != (x < 200 && y < 200 ? rgb565(gradient(x, y)) : WHITE);
  }
  EXPECT_EQ(wrong, 0u);
}

// b, g, r = 10 20 30 becomes 0x3102, high byte first: one word on 16 bits, two bytes on 8.
TEST(ViewerCard, PixelBytesAreConvertedAndSentHighByteFirst) {
  Mounted m("convert");
  m.ti.record([] { LCD_SHOW_BMP2(2, 1, const_cast<char*>("/t.bmp")); });
#if INTERFACE_8080_8B
  const std::vector<std::uint16_t> expected{0x31, 0x02, 0xF8, 0x00};
#else
  const std::vector<std::uint16_t> expected{0x3102, 0xF800};
#endif
  EXPECT_EQ(m.stream_words(), expected);
  EXPECT_EQ(m.at(0, 0), 0x3102);
  EXPECT_EQ(m.at(1, 0), 0xF800);
}

// The row buffer still holds the last picture's row: a missing file must not show it.
TEST(ViewerCard, MissingFileAfterAPictureIsBlackNotThePreviousRow) {
  Mounted m("missing");
  m.ti.record([] {
    LCD_SHOW_BMP2(2, 1, const_cast<char*>("/t.bmp"));
    LCD_SHOW_BMP2(2, 1, const_cast<char*>("/none.bmp"));
  });
  EXPECT_EQ(m.at(0, 0), BLACK);
  EXPECT_EQ(m.at(1, 0), BLACK);
  EXPECT_EQ(m.ti.transactions().back().pixels, 2u);
}

// Only the bottom row's first pixel is in the file; the rest of the window is black.
TEST(ViewerCard, BytesAShortFileDoesNotHaveAreSentBlack) {
  Mounted m("short");
  m.ti.record([] {
    LCD_SHOW_BMP2(2, 1, const_cast<char*>("/t.bmp"));
    LCD_SHOW_BMP2(2, 2, const_cast<char*>("/s.bmp"));
  });
  EXPECT_EQ(m.at(0, 0), BLACK);
  EXPECT_EQ(m.at(1, 0), BLACK);
  EXPECT_EQ(m.at(0, 1), 0x3102);
  EXPECT_EQ(m.at(1, 1), BLACK);
}

}  // namespace
