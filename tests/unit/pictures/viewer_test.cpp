// The device-table picture viewer against a card written by qor-card's code:
// exact pixels, rows in screen order, the refusals, a missing file, the buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/test_card.h"
#include "unit/pictures/viewer_board.h"

// The viewer's row buffer, a global of the firmware. It is declared outside the unnamed namespace
// because a declaration inside would name a separate variable with internal linkage, and the reuse
// test could not see the real pointer.
extern u8* buff;

namespace {

using qor::sim::DisplayTransaction;

// Gives each test its own board with empty records. A test makes its card image first and passes
// it to boot(), since the card must be in the slot before the volume is mounted.
class Viewer : public ::testing::Test {
 protected:
  // The listener and the console mark come after the start-up steps, so whatever the display
  // set-up streams or the firmware prints while booting stays out of streams_ and console().
  void boot(const std::string& image) {
    qor::test::boot_viewer(sd_, image);
    sd_.board().display().add_transaction_listener([this](const DisplayTransaction& t) {
      if (t.kind == DisplayTransaction::Kind::kStream) streams_.push_back(t);
    });
    console_start_ = sd_.board().console().text().size();
  }
  std::string console() { return sd_.board().console().text().substr(console_start_); }
  const std::vector<std::uint16_t>& frame() { return sd_.board().panel()->frame_buffer(); }
  // Copies the top-left w x h pixels out of the 800-wide frame, so pixel (3, 2) is read from index
  // 2 * 800 + 3 = 1603. A w above 800 would run on into the next row.
  std::vector<std::uint16_t> frame_window(int w, int h) {
    std::vector<std::uint16_t> pixels;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        pixels.push_back(frame()[static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)]);
    }
    return pixels;
  }

  qor::test::SdBoard sd_;
  std::vector<DisplayTransaction> streams_;
  // Offset into the whole console text where console() starts. A test can move it forward to look
  // at the output of one call alone.
  std::size_t console_start_ = 0;
};

TEST_F(Viewer, FullScreenPictureArrivesPixelForPixel) {
  const auto picture = qor::test::test_picture(800, 480, 1);
  boot(qor::test::make_card("full", {{"/800480/2.bmp", picture.file_bytes()}}));
  sd_.run([] { LCD_SHOW_BMP(const_cast<char*>("2.bmp")); });
  EXPECT_EQ(frame(), picture.expected_rgb565());
  // Blue, green, red of 00 00 FF keep the top five bits of red: (0xFF & 0xF8) << 8 = 0xF800.
  // Swapped channels would give 0x001F, and rows shown in file order would put another pixel here.
  EXPECT_EQ(frame()[0], 0xF800);  // stored 00 00 FF
  EXPECT_EQ(console(), "path = /800480/2.bmp\n\r\nstart show img\r\n");
  // A single stream of 384000 pixels: the window is opened once and filled without a break, not
  // reopened for each row.
  ASSERT_EQ(streams_.size(), 1u);
  EXPECT_EQ(streams_[0].pixels, 800u * 480u);
}

TEST_F(Viewer, SizedPictureComesFromTheFixedFolderAtTheTopLeft) {
  const auto picture = qor::test::test_picture(200, 120, 2);
  boot(qor::test::make_card("sized", {{"/800480/1.bmp", picture.file_bytes()}}));
  // The name brings its own leading slash here, whereas LCD_SHOW_BMP above takes a bare name and
  // adds the slash itself.
  sd_.run([] { LCD_SHOW_BMP2(200, 120, const_cast<char*>("/1.bmp")); });
  EXPECT_EQ(frame_window(200, 120), picture.expected_rgb565());
  EXPECT_EQ(console(), "");  // this one prints nothing
  ASSERT_EQ(streams_.size(), 1u);
  // Window corners are inclusive, so 200 columns end at 199 and 120 rows at 119.
  EXPECT_EQ(streams_[0].window.x1, 199);
  EXPECT_EQ(streams_[0].window.y1, 119);
}

TEST_F(Viewer, MissingFileStreamsACompleteBlackWindowAndClosesIt) {
  // The card does hold a file in /800480, so the folder exists and only the picture itself is
  // missing.
  boot(qor::test::make_card("missing", {{"/800480/other.bmp", qor::test::test_picture(8, 8, 3).file_bytes()}}));
  // A green background shows that the black window was really written and not just left over. This
  // fill is streams_[0], which makes the picture streams_[1].
  sd_.run([] { LCD_FILLCOLOR(0, 0, 799, 479, 0x07E0); });
  sd_.run([] { LCD_SHOW_BMP2(100, 50, const_cast<char*>("/1.bmp")); });
  ASSERT_EQ(streams_.size(), 2u);
  EXPECT_EQ(streams_[1].pixels, 100u * 50u);
  EXPECT_EQ(frame_window(100, 50), std::vector<std::uint16_t>(100 * 50, 0x0000));
  EXPECT_EQ(frame()[static_cast<std::size_t>(50 * 800)], 0x07E0);  // outside the window: untouched
  EXPECT_TRUE(sd_.board().gpio('B').level(0));                     // chip select released
}

TEST_F(Viewer, ShortFileSendsTheMissingPartBlack) {
  auto picture = qor::test::test_picture(40, 40, 4);
  // Converted before the rows are cut, because expected_rgb565() reads all 40 rows and would run
  // past the end of the halved vector.
  const auto full = picture.expected_rgb565();
  // 4800 bytes become 2400, which is 20 rows of 120. Rows are stored bottom-up, so the rows lost
  // are the top ones on the screen, while the header still says 40 high.
  picture.bgr_rows.resize(picture.bgr_rows.size() / 2);  // only the bottom 20 rows
  boot(qor::test::make_card("short", {{"/800480/1.bmp", picture.file_bytes()}}));
  sd_.run([] { LCD_SHOW_BMP2(40, 40, const_cast<char*>("/1.bmp")); });
  const auto shown = frame_window(40, 40);
  EXPECT_EQ(std::vector<std::uint16_t>(shown.begin(), shown.begin() + 20 * 40), std::vector<std::uint16_t>(20 * 40, 0));
  EXPECT_EQ(std::vector<std::uint16_t>(shown.begin() + 20 * 40, shown.end()),
            std::vector<std::uint16_t>(full.begin() + 20 * 40, full.end()));
}

TEST_F(Viewer, RefusesWhatWouldOverrunItsBuffers) {
  boot(qor::test::make_card("refuse", {{"/800480/1.bmp", qor::test::test_picture(8, 8, 5).file_bytes()}}));
  struct Case {
    const char* name;
    void (*show)();
    const char* line;
  };
  // The first path is 8 characters of "/800480/" plus a name of 42. A width of 1366 needs 4098
  // bytes per row, one pixel more than the 1365 that the widest-picture test shows to fit.
  const Case cases[] = {
      {"a path of 50 characters", [] { LCD_SHOW_BMP(const_cast<char*>("a-very-long-picture-name-of-many-chars.bmp")); },
       "picture path too long"},
      {"a picture wider than the row buffer", [] { LCD_SHOW_BMP2(1366, 10, const_cast<char*>("/1.bmp")); },
       "picture of 1366 x 10 refused"},
      {"a picture without rows", [] { LCD_SHOW_BMP2(100, 0, const_cast<char*>("/1.bmp")); }, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = streams_.size();
    // The cases share one board, so the stream count and the console mark are taken afresh each
    // time; otherwise an earlier refusal could satisfy the search for this one.
    console_start_ = sd_.board().console().text().size();
    sd_.run(c.show);
    EXPECT_EQ(streams_.size(), before);  // nothing sent to the module
    EXPECT_NE(console().find(c.line), std::string::npos) << console();
  }
}

// At 3 bytes per pixel a row takes 1365 * 3 = 4095 bytes. The picture is wider than the 800-pixel
// panel, so the test counts streamed pixels and does not compare the frame.
TEST_F(Viewer, WidestPictureFitsTheRowBuffer) {
  const auto picture = qor::test::test_picture(1365, 2, 6);
  boot(qor::test::make_card("widest", {{"/800480/1.bmp", picture.file_bytes()}}));
  sd_.run([] { LCD_SHOW_BMP2(1365, 2, const_cast<char*>("/1.bmp")); });
  ASSERT_EQ(streams_.size(), 1u);
  EXPECT_EQ(streams_[0].pixels, 1365u * 2u);
}

// The card has no detect line: the viewer's next open finds a swapped card
// (it starts idle) and mounts it, so the picture is the new card's.
TEST(ViewerCardSwap, PictureAfterASwapIsTheNewCards) {
  // Different seeds give different pixels, so a stale picture from the first card cannot pass for
  // the second.
  const auto first = qor::test::test_picture(64, 32, 8);
  const auto second = qor::test::test_picture(64, 32, 9);
  const std::string first_card = qor::test::make_card("swap-first", {{"/800480/1.bmp", first.file_bytes()}});
  const std::string second_card = qor::test::make_card("swap-second", {{"/800480/1.bmp", second.file_bytes()}});
  for (const bool empty_slot_shown : {false, true}) {
    SCOPED_TRACE(empty_slot_shown ? "a picture with the slot empty between" : "swapped between two pictures");
    qor::test::SdBoard sd;
    qor::test::boot_viewer(sd, first_card);
    auto shown = [&sd] {
      sd.run([] { LCD_SHOW_BMP2(64, 32, const_cast<char*>("/1.bmp")); });
      std::vector<std::uint16_t> pixels;
      const auto& frame = sd.board().panel()->frame_buffer();
      for (int y = 0; y < 32; ++y) pixels.insert(pixels.end(), frame.begin() + y * 800, frame.begin() + y * 800 + 64);
      return pixels;
    };
    EXPECT_EQ(shown(), first.expected_rgb565());
    sd.board().remove_card();
    if (empty_slot_shown) {
      // The first picture was on the screen before this call, so black here means the viewer
      // overwrote it even with no card to read.
      EXPECT_EQ(shown(), std::vector<std::uint16_t>(64 * 32, 0));
    }
    qor::test::insert_card(sd.board(), second_card);
    EXPECT_EQ(shown(), second.expected_rgb565());
  }
}

// A picture that cannot be read says why in one line, however many of its
// rows fail after that, and its window is still filled and closed; a missing
// file is shown black without a line.
TEST(ViewerFailure, AFailedReadSaysWhyOnce) {
  using qor::sim::SdFault;
  struct Case {
    const char* name;
    // Runs after the board has booted and just before the picture is asked for, so the mount at
    // start-up always succeeds and the failure belongs to the viewer's own call.
    void (*arrange)(qor::test::SdBoard& sd);
    const char* line;  // nullptr: none
    bool top_shown;    // rows come top first: a failure mid-picture shows the top, not the bottom
  };
  const Case cases[] = {
      {"missing file", [](qor::test::SdBoard&) {}, nullptr, false},
      {"card taken out", [](qor::test::SdBoard& sd) { sd.board().remove_card(); },
       "SD card not mounted: no card answers (missing, or failed to start) (3)\r\n", false},
      {"reads stop being answered mid-picture",
       [](qor::test::SdBoard& sd) {
         // The open and the first rows read; then every read times out.
         sd.board().clock().schedule_at(sd.board().now() + qor::sim::from_ms(40), [&sd] {
           // The fault must strike after the first row is read and before the last one. Earlier,
           // the top row would be missing; later, the bottom row would not be black.
           sd.board().sd_card()->inject(SdFault{SdFault::Kind::kTimeout, 18});
         });
       },
       "picture not read: the card failed a read or write (1)\r\n", true},
  };
  const auto picture = qor::test::test_picture(800, 480, 10);
  const std::string card = qor::test::make_card("failed-read", {{"/800480/1.bmp", picture.file_bytes()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::SdBoard sd;
    qor::test::boot_viewer(sd, card);
    std::size_t pixels = 0;
    sd.board().display().add_transaction_listener([&pixels](const DisplayTransaction& t) {
      if (t.kind == DisplayTransaction::Kind::kStream) pixels += t.pixels;
    });
    c.arrange(sd);
    const std::size_t start = sd.board().console().text().size();
    // A null line also marks the missing-file case, which asks for a name that the card does not
    // hold.
    const char* name = c.line == nullptr ? "/2.bmp" : "/1.bmp";
    sd.run([name] {
      LCD_SHOW_BMP2(800, 480, const_cast<char*>(name));
      Delay_ms(10);  // the line's last frame leaves the shift register
    });
    // Comparing the whole output, not searching in it, is what proves that the line comes only
    // once. The null check is needed because a std::string must not be compared with a null
    // pointer.
    EXPECT_EQ(sd.board().console().text().substr(start), c.line == nullptr ? "" : c.line);
    EXPECT_EQ(pixels, 800u * 480u);
    const auto& frame = sd.board().panel()->frame_buffer();
    const auto expected = picture.expected_rgb565();
    // A black row cannot match by chance, since the expected row starts with the red pixel 0xF800.
    // The last 800 pixels must be black in every case, whatever the top shows.
    EXPECT_EQ(std::equal(frame.begin(), frame.begin() + 800, expected.begin()), c.top_shown);
    EXPECT_EQ(std::count(frame.end() - 800, frame.end(), 0), 800);
  }
}

TEST_F(Viewer, SecondCallReusesTheRowBuffer) {
  boot(qor::test::make_card("reuse", {{"/800480/1.bmp", qor::test::test_picture(16, 16, 7).file_bytes()}}));
  // Booting alone must not allocate the buffer; it appears with the first picture. If the second
  // call allocated again while still holding the first block, the pointer would change.
  EXPECT_EQ(buff, nullptr);
  sd_.run([] { LCD_SHOW_BMP2(16, 16, const_cast<char*>("/1.bmp")); });
  u8* const first = buff;
  ASSERT_NE(first, nullptr);
  sd_.run([] { LCD_SHOW_BMP2(16, 16, const_cast<char*>("/1.bmp")); });
  EXPECT_EQ(buff, first);
}

}  // namespace
