// The transmit-interface demo through its qor-sim variant: every step's
// screenshot and frame buffer, touch mode, and the console lines of the main
// program, with the demo card in the slot. The panel is 480 x 480 and the start-up turns drawing by 90 degrees,
// so a point (x, y) of the firmware lands at column 479 - y, row x of the panel.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/front/png_writer.h"
#include "support/qor_sim_run.h"
#include "support/rgb565.h"

namespace {

using qor::test::read_all;
using qor::test::run_qor_sim;

constexpr int kSide = 480;
constexpr std::uint16_t kBlack = 0x0000, kWhite = 0xFFFF, kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F;

std::string step_line(int step) { return "key value " + std::to_string(step) + " \r\n"; }

// One frame buffer dump, addressed in the firmware's (rotated) coordinates.
struct Frame {
  std::vector<std::uint16_t> pixels;

  std::uint16_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(x) * kSide + static_cast<std::size_t>(kSide - 1 - y)];
  }
  // Pixels that differ from `inside` within the inclusive rectangle and from `outside` elsewhere.
  std::size_t mismatches(int x0, int y0, int x1, int y1, std::uint16_t inside, std::uint16_t outside) const {
    std::size_t bad = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
        bad += at(x, y) != (in ? inside : outside);
      }
    }
    return bad;
  }
  std::size_t count(std::uint16_t colour) const {
    std::size_t n = 0;
    for (std::uint16_t p : pixels) n += p == colour;
    return n;
  }
};

std::string demo_scenario() {
  std::string s = "until console \"key value 1 \\r\\n\" timeout 15s\n";
  for (int step = 1; step <= 10; ++step) {
    if (step > 1) s += "press step\nuntil console \"key value " + std::to_string(step) + " \\r\\n\"\n";
    char name[16];
    std::snprintf(name, sizeof name, "step%02d", step);
    s += std::string("screenshot ") + name + ".png\ndump " + name + ".rgb565\n";
  }
  s += "press step\nuntil console \"key value 1 \\r\\n\"\n"
       "press mode\nuntil console \"CLEAR BLANK\\n\"\nuntil console \"x = 200 y = 200\\n\"\n"
       "screenshot touch.png\ndump touch.rgb565\n"
       "press mode\nuntil console \"key value 1 \\r\\n\"\nrun 100ms\n";
  return s;
}

class TiDemo : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = qor::test::run_directory(QOR_SIM_NAME "-demo");
    std::filesystem::create_directories(dir_);
    card_ = dir_ / "demo-card.img";
    std::filesystem::remove(card_);
    card_made_ = tool("demo '" + card_.string() + "'");
    run_ = new qor::test::SimRun(
        run_qor_sim(QOR_SIM_PATH, demo_scenario(), "--card '" + card_.string() + "'", QOR_SIM_NAME "-demo"));
  }
  static bool tool(const std::string& arguments) {
    return std::system(("'" QOR_CARD_TOOL "' " + arguments + " > /dev/null").c_str()) == 0;
  }
  // A picture of the demo card as the firmware must show it: RGB565 of each
  // blue-green-red triple, rows bottom-up in the file.
  static std::vector<std::uint16_t> card_picture(const std::string& path, int width, int height) {
    const std::filesystem::path host = dir_ / "picture.bmp";
    EXPECT_TRUE(tool("get '" + card_.string() + "' '" + path + "' '" + host.string() + "'")) << path;
    const std::string bytes = read_all(host);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height);
    EXPECT_EQ(bytes.size(), 54u + pixels.size() * 3) << path;
    if (bytes.size() != 54u + pixels.size() * 3) return pixels;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::size_t at = 54 + (static_cast<std::size_t>(height - 1 - y) * width + x) * 3;
        const auto b = static_cast<std::uint8_t>(bytes[at]), g = static_cast<std::uint8_t>(bytes[at + 1]),
                   r = static_cast<std::uint8_t>(bytes[at + 2]);
        pixels[static_cast<std::size_t>(y) * width + x] = qor::test::rgb565(r, g, b);
      }
    }
    return pixels;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(card_);
    delete run_;
    run_ = nullptr;
  }
  static std::vector<std::uint8_t> screenshot(const char* name) {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::string error;
    EXPECT_TRUE(qor::sim::read_png((dir_ / (std::string(name) + ".png")).string(), width, height, rgb, error)) << error;
    EXPECT_EQ(width, kSide);
    EXPECT_EQ(height, kSide);
    return rgb;
  }
  static Frame frame(const char* name) {
    return Frame{qor::test::read_rgb565_dump(dir_ / (std::string(name) + ".rgb565"))};
  }

  static qor::test::SimRun* run_;
  static std::filesystem::path dir_;
  static std::filesystem::path card_;
  static bool card_made_;
};

qor::test::SimRun* TiDemo::run_ = nullptr;
std::filesystem::path TiDemo::dir_;
std::filesystem::path TiDemo::card_;
bool TiDemo::card_made_ = false;

TEST_F(TiDemo, RunsToTheEndWithTheMainProgramsConsoleLines) {
  ASSERT_EQ(run_->exit_code, 0) << run_->errors;
  EXPECT_EQ(run_->console_text.substr(0, 9), "Run APP\r\n");
  for (int step = 1; step <= 10; ++step) EXPECT_EQ(run_->count(step_line(step)), step == 1 ? 3u : 1u) << step;
  EXPECT_EQ(run_->count("CLEAR BLANK"), 1u);
  EXPECT_EQ(run_->count("path = /480480/1.bmp"), 1u);
  EXPECT_EQ(run_->count("start show img"), 1u);
}

TEST_F(TiDemo, EveryStepHasAScreenshot) {
  ASSERT_EQ(run_->exit_code, 0) << run_->errors;
  for (const char* name :
       {"step01", "step02", "step03", "step04", "step05", "step06", "step07", "step08", "step09", "step10", "touch"}) {
    EXPECT_GT(std::filesystem::file_size(dir_ / (std::string(name) + ".png")), 0u) << name;
    EXPECT_EQ(std::filesystem::file_size(dir_ / (std::string(name) + ".rgb565")), 2u * kSide * kSide) << name;
  }
}

struct FillCase {
  const char* step;
  int x0, y0, x1, y1;
  std::uint16_t inside, outside;
};

const FillCase kFills[] = {
    {"step01", 0, 0, 479, 479, kGreen, kGreen},
    {"step02", 160, 160, 240, 240, kBlue, kGreen},
    {"step05", 0, 0, 479, 479, kBlack, kBlack},
    {"touch", 190, 190, 210, 210, kRed, kWhite},
};

TEST_F(TiDemo, FillsAreExact) {
  ASSERT_EQ(run_->exit_code, 0) << run_->errors;
  for (const FillCase& c : kFills) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(frame(c.step).mismatches(c.x0, c.y0, c.x1, c.y1, c.inside, c.outside), 0u);
  }
}

// Step 3 is /480480/1.bmp over the whole panel, step 4 /200200/1.bmp over its
// top-left 200 x 200 corner, the rest still step 3's picture.
TEST_F(TiDemo, PicturesAreTheCardsPixelForPixel) {
  ASSERT_TRUE(card_made_);
  ASSERT_EQ(run_->exit_code, 0) << run_->errors;
  const std::vector<std::uint16_t> full = card_picture("/480480/1.bmp", kSide, kSide);
  const std::vector<std::uint16_t> small = card_picture("/200200/1.bmp", 200, 200);
  const Frame three = frame("step03");
  const Frame four = frame("step04");
  std::size_t wrong3 = 0, wrong4 = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const std::uint16_t picture = full[static_cast<std::size_t>(y) * kSide + x];
      wrong3 += three.at(x, y) != picture;
      wrong4 += four.at(x, y) != (x < 200 && y < 200 ? small[static_cast<std::size_t>(y) * 200 + x] : picture);
    }
  }
  EXPECT_EQ(wrong3, 0u);
  EXPECT_EQ(wrong4, 0u);
  EXPECT_NE(three.count(kBlack), static_cast<std::size_t>(kSide) * kSide) << "a picture, not a black window";
}

// Frame lines in blue around the text area, the red circle around (360, 360)
// with radius 48, then green text inside the frame.
TEST_F(TiDemo, DrawingStepsPutTheirShapesWhereTheFirmwareAsked) {
  ASSERT_EQ(run_->exit_code, 0) << run_->errors;
  const Frame six = frame("step06");
  EXPECT_EQ(six.at(43, 155), kBlue);
  EXPECT_EQ(six.at(280, 237), kBlue);
  EXPECT_EQ(six.at(360, 360 - 48), kRed);
  EXPECT_EQ(six.at(360 + 48, 360), kRed);
  EXPECT_EQ(six.at(360, 360), kBlack);
  EXPECT_EQ(six.count(kGreen), 0u);
  const Frame seven = frame("step07");
  const Frame eight = frame("step08");
  EXPECT_GT(seven.count(kGreen), 100u);
  EXPECT_GT(eight.count(kGreen), seven.count(kGreen));
  // Self-test shows the module's own pattern over the drawing it keeps; switching
  // it off shows the drawing again.
  EXPECT_EQ(frame("step09").pixels, eight.pixels);
  EXPECT_EQ(frame("step10").pixels, eight.pixels);
  EXPECT_NE(screenshot("step09"), screenshot("step08"));
  EXPECT_EQ(screenshot("step10"), screenshot("step08"));
}

// The touch panel reports points of the panel as built; the firmware turns
// them with the display, so each mark lies under the finger on the panel
// (raw dump, panel coordinates), clamped near the edges to a whole square. A
// point whose display coordinate is 0 is not drawn, as on the other stack.
TEST(TiTouch, MarksLieUnderTheFingerOnThePanel) {
  struct Touch {
    const char* name;
    int x, y;  // panel point touched
    bool drawn;
    int mark_x, mark_y;  // centre of its mark on the panel
  };
  const Touch touches[] = {
      {"centre", 240, 240, true, 240, 240},
      {"off centre", 100, 300, true, 100, 300},
      {"top left", 5, 6, true, 29, 30},
      {"top right", 470, 7, true, 449, 30},
      {"bottom left", 8, 475, true, 29, 450},
      {"bottom right", 470, 475, true, 449, 450},
      {"left edge", 0, 240, true, 29, 240},
      {"top edge", 300, 0, false, 0, 0},
      {"right edge: display row 0", 479, 240, false, 0, 0},
  };
  std::string scenario =
      "until console \"key value 1 \\r\\n\" timeout 15s\n"
      "press mode\nuntil console \"x = 200 y = 200\\n\"\n";
  for (const Touch& t : touches)
    scenario += "touch " + std::to_string(t.x) + " " + std::to_string(t.y) + " for 20ms\nrun 150ms\n";
  scenario += "dump marks.rgb565\n";
  const auto run = run_qor_sim(QOR_SIM_PATH, scenario, "", QOR_SIM_NAME "-touch");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const std::vector<std::uint16_t> panel = qor::test::read_rgb565_dump(run.dir / "marks.rgb565");
  ASSERT_EQ(panel.size(), static_cast<std::size_t>(kSide) * kSide);
  // The start-up point (200, 200) of the display lies at panel (279, 200).
  std::vector<std::pair<int, int>> centres = {{279, 200}};
  for (const Touch& t : touches) {
    if (t.drawn) centres.emplace_back(t.mark_x, t.mark_y);
  }
  const auto marked = [&](int x, int y) {
    for (auto [cx, cy] : centres) {
      if (x >= cx - 10 && x <= cx + 10 && y >= cy - 10 && y <= cy + 10) return true;
    }
    return false;
  };
  std::size_t wrong = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const std::uint16_t pixel = panel[static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)];
      if (pixel != (marked(x, y) ? kRed : kWhite) && wrong++ < 5) ADD_FAILURE() << "panel (" << x << ", " << y << ")";
    }
  }
  EXPECT_EQ(wrong, 0u);
  for (const Touch& t : touches) {
    SCOPED_TRACE(t.name);
    const std::uint16_t under = panel[static_cast<std::size_t>(t.y) * kSide + static_cast<std::size_t>(t.x)];
    const bool clamped = t.mark_x != t.x || t.mark_y != t.y;
    if (t.drawn && !clamped) {
      EXPECT_EQ(under, kRed);
    }
  }
}

}  // namespace
