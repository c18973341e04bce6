// The demo's display steps on the default build and the two 8080 variants:
// frame buffers after the steps, the displayed self-test, the touch mark and
// the link log.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/front/png_writer.h"
#include "support/qor_sim_run.h"
#include "support/rgb565.h"

namespace {

namespace fs = std::filesystem;

// Runs the simulator once per link variant on the demo script extended with frame buffer dumps,
// and holds each run to the same fixed coordinates and colours. demo_with_dumps builds the script,
// DisplayScenario::run starts the executable, and the test reads the dumps, PNGs and link log from
// the run's directory. The checks start after the process has ended, so a step can be inspected
// only through a file the run left behind.
constexpr int kWidth = 800;
constexpr int kHeight = 480;
constexpr std::uint16_t kGreen = 0x07E0, kBlue = 0x001F, kRed = 0xF800, kBlack = 0x0000, kWhite = 0xFFFF;

// The built-in demo's steps, with the frame buffer dumped beside every screenshot.
std::string demo_with_dumps() {
  std::ifstream in(QOR_DEMO_SCENARIO);
  EXPECT_TRUE(in) << QOR_DEMO_SCENARIO;
  constexpr std::string_view kScreenshot = "screenshot ", kPng = ".png";
  std::string script, line;
  while (std::getline(in, line)) {
    script += line + "\n";
    if (!line.starts_with(kScreenshot) || !line.ends_with(kPng)) continue;
    // For "screenshot step01.png", 21 characters long, the name is the 21 - 11 - 4 = 6 characters
    // after the prefix. The dump follows at once, before a later step can draw over the frame.
    const std::string name = line.substr(kScreenshot.size(), line.size() - kScreenshot.size() - kPng.size());
    script += "dump " + name + ".rgb565\n";
  }
  return script;
}

struct Frame {
  std::vector<std::uint16_t> pixels;
  std::uint16_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)];
  }
  // Both corners are inclusive, and at() checks no bounds, so the region must lie inside the
  // panel.
  int count_in(int x0, int y0, int x1, int y1, bool (*pred)(std::uint16_t)) const {
    int n = 0;
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) n += pred(at(x, y));
    }
    return n;
  }
};

Frame read_dump(const fs::path& path) {
  Frame frame{qor::test::read_rgb565_dump(path)};
  EXPECT_EQ(frame.pixels.size(), static_cast<std::size_t>(kWidth) * kHeight) << path;
  return frame;
}

class DisplayScenario : public testing::TestWithParam<const char*> {
 protected:
  static qor::test::SimRun run(const std::string& executable) {
    // This must be the directory run_qor_sim uses for the same name, as the test looks for
    // link.log in r.dir.
    const fs::path link_log = qor::test::run_directory(executable) / "link.log";
    return qor::test::run_qor_sim(std::string(QOR_BIN_DIR) + "/" + executable, demo_with_dumps(),
                                  "--link-log '" + link_log.string() + "'", executable);
  }
};

TEST_P(DisplayScenario, StepsOnThePanel) {
  const qor::test::SimRun r = run(GetParam());
  ASSERT_EQ(r.exit_code, 0) << r.errors << "see " << r.dir;

  const Frame s1 = read_dump(r.dir / "step01.rgb565");
  EXPECT_EQ(s1.count_in(0, 0, kWidth - 1, kHeight - 1, [](std::uint16_t p) { return p == kGreen; }), kWidth * kHeight);

  // Step 2: the blue rectangle covers exactly (266,160)..(400,240).
  const Frame s2 = read_dump(r.dir / "step02.rgb565");
  // Inclusive bounds give 400 - 266 + 1 = 135 columns and 240 - 160 + 1 = 81 rows. The four points
  // below lie one pixel beyond each side and must still be step 1's green.
  EXPECT_EQ(s2.count_in(266, 160, 400, 240, [](std::uint16_t p) { return p == kBlue; }), 135 * 81);
  for (auto [x, y] : {std::pair{265, 200}, {401, 200}, {300, 159}, {300, 241}})
    EXPECT_EQ(s2.at(x, y), kGreen) << x << "," << y;

  // Step 6: the frame's edges and the circle of radius 48 around (600, 360).
  const Frame s6 = read_dump(r.dir / "step06.rgb565");
  for (int x = 75; x <= 312; ++x) {
    EXPECT_EQ(s6.at(x, 155), kBlue) << x;
    EXPECT_EQ(s6.at(x, 237), kBlue) << x;
  }
  for (int y = 155; y <= 237; ++y) {
    EXPECT_EQ(s6.at(75, y), kBlue) << y;
    EXPECT_EQ(s6.at(312, y), kBlue) << y;
  }
  EXPECT_EQ(s6.at(200, 200), kBlack);
  // The outline crosses the axes at 600 ± 48 and 360 ± 48. The black centre shows it is not
  // filled.
  for (auto [x, y] : {std::pair{648, 360}, {552, 360}, {600, 312}, {600, 408}})
    EXPECT_EQ(s6.at(x, y), kRed) << x << "," << y;
  EXPECT_EQ(s6.at(600, 360), kBlack);
  EXPECT_EQ(s6.at(649, 360), kBlack);

  // Steps 7 and 8: text inside the frame, nothing new outside it.
  const auto text = [](std::uint16_t p) { return p == kGreen; };
  const Frame s7 = read_dump(r.dir / "step07.rgb565");
  const Frame s8 = read_dump(r.dir / "step08.rgb565");
  // The frame's interior splits at row 200: step 7 writes only above it, step 8 adds text below. A
  // floor of 200 pixels proves text is there without fixing its glyphs.
  EXPECT_GT(s7.count_in(76, 156, 311, 199, text), 200);
  EXPECT_EQ(s7.count_in(76, 200, 311, 236, text), 0);
  EXPECT_GT(s8.count_in(76, 200, 311, 236, text), 200);
  EXPECT_EQ(s8.count_in(0, 0, kWidth - 1, 154, text), 0);
  EXPECT_EQ(s8.count_in(0, 238, kWidth - 1, kHeight - 1, text), 0);

  // Step 9 shows the self-test pattern, step 10 the frame buffer again.
  int w = 0, h = 0;
  std::vector<std::uint8_t> s9, s10;
  std::string error;
  ASSERT_TRUE(qor::sim::read_png((r.dir / "step09.png").string(), w, h, s9, error)) << error;
  ASSERT_TRUE(qor::sim::read_png((r.dir / "step10.png").string(), w, h, s10, error)) << error;
  const auto rgb = [&](const std::vector<std::uint8_t>& image, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3;
    return std::array<int, 3>{image[at], image[at + 1], image[at + 2]};
  };
  EXPECT_NE(rgb(s9, 20, 300), rgb(s9, 700, 300));  // different colour bars
  EXPECT_GT(rgb(s9, 20, 300)[0], 0);               // the white bar, dimmed
  EXPECT_EQ(rgb(s10, 20, 300), (std::array<int, 3>{0, 0, 0}));
  // The circle's top and bottom are compared with each other, so no exact red level is assumed.
  EXPECT_EQ(rgb(s10, 600, 312)[0], rgb(s10, 600, 408)[0]);

  // Touch mode: white screen, a 21 x 21 red mark around the start point (200, 200).
  const Frame touch = read_dump(r.dir / "touch-mark.rgb565");
  EXPECT_EQ(touch.count_in(190, 190, 210, 210, [](std::uint16_t p) { return p == kRed; }), 21 * 21);
  for (auto [x, y] : {std::pair{189, 200}, {211, 200}, {200, 189}, {200, 211}})
    EXPECT_EQ(touch.at(x, y), kWhite) << x << "," << y;

  // The link log: the first full-screen stream and the circle command.
  const std::string content = qor::test::read_all(r.dir / "link.log");
  EXPECT_NE(content.find(" stream 2C 0 0 799 479 384000 "), std::string::npos);
  // The data bytes are big-endian pairs: 0258 is 600, 0168 is 360, 0030 is 48 and F800 is kRed,
  // the circle checked in step 6.
  EXPECT_NE(content.find(" cmd B1 8 02 58 01 68 00 30 F8 00\n"), std::string::npos);
  EXPECT_EQ(content.find(" error "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Links, DisplayScenario,
                         testing::Values("qor-sim", "qor-sim-dt-fsmc8-gt911", "qor-sim-dt-fsmc16-gt911"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // GoogleTest allows only letters, digits and underscores here, so the
                           // hyphenated executable name cannot serve. Names other than qor-sim
                           // without "fsmc8" become Fsmc16, so a further variant needs its own
                           // case to stay unique.
                           const std::string name = info.param;
                           if (name == "qor-sim") return std::string("Serial");
                           return name.find("fsmc8") != std::string::npos ? std::string("Fsmc8")
                                                                          : std::string("Fsmc16");
                         });

}  // namespace
