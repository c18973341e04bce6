// qor-sim --window under a virtual X server: keys, mouse, screenshot, pacing
// and the ways a run ends. Parts that need the display or the touch model run
// once those models are attached to the board (the window's title and log say so).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "sim/devices/display_module/font_renderer.h"
#include "sim/front/board_layout.h"
#include "sim/front/canvas.h"
#include "sim/front/png_writer.h"
#include "support/scratch_dir.h"
#include "x_session.h"

namespace qor::test {
namespace {

constexpr auto kBootTimeout = 240s;  // the sanitizer build boots at about half real time
constexpr auto kStepTimeout = 30s;
constexpr auto kExitTimeout = 30s;
constexpr const char* kNoDisplayModel = "no display model";
constexpr const char* kNoTouchModel = "no touch device is attached";

class WindowSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!display_.start(why)) GTEST_SKIP() << "no X server could be started: " << why;
    scratch_ = std::make_unique<ScratchDir>("window");
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  void start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {QOR_SIM_PATH, "--window",    "--scale", "1",
                                     "--out",      dir_.string(), "--stats", stats_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    display_env_ = "DISPLAY=" + display_.name();
    ASSERT_TRUE(sim_.start(argv, {display_env_}, console_path(), log_path()));
  }

  std::string console_path() const { return (dir_ / "console.txt").string(); }
  std::string log_path() const { return (dir_ / "log.txt").string(); }
  std::string stats_path() const { return (dir_ / "stats.json").string(); }

  // Waits until `text` appears in the file after `from`; returns the position after it.
  std::size_t wait_for(const std::string& path, const std::string& text, std::size_t from,
                       std::chrono::seconds timeout) {
    const auto deadline = WallClock::now() + timeout;
    for (;;) {
      const std::size_t found = read_text(path).find(text, from);
      if (found != std::string::npos) return found + text.size();
      if (!sim_.running() || WallClock::now() > deadline) return std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string find_window() {
    const auto deadline = WallClock::now() + kBootTimeout;
    while (WallClock::now() < deadline && sim_.running()) {
      const std::string id = display_.xdotool("search --name '^qor-sim'");
      if (!id.empty()) return id.substr(0, id.find('\n'));
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  std::string title() { return display_.xdotool("getwindowname " + window_); }

  void reset_starts_the_board_again(bool image, bool button);

  // The moment the title next changes, and the virtual time it then shows.
  std::pair<WallClock::time_point, double> title_edge() {
    static const std::regex kVirtualTime(R"(\| ([0-9]+\.[0-9]+) s \|)");
    const std::string before = title();
    std::string now = before;
    const auto deadline = WallClock::now() + 5s;
    while (now == before && WallClock::now() < deadline) now = title();
    const auto at = WallClock::now();
    std::smatch match;
    if (!std::regex_search(now, match, kVirtualTime)) return {at, -1};
    return {at, std::stod(match[1])};
  }

  // Holds a key of the keyboard for a moment, with the pointer over the window.
  void hold_key(const std::string& key) {
    display_.xdotool("mousemove --window " + window_ + " 400 240");
    display_.xdotool("keydown " + key + " sleep 0.3 keyup " + key);
  }

  std::unique_ptr<ScratchDir> scratch_;
  std::filesystem::path dir_;
  VirtualDisplay display_;
  std::string display_env_;
  Child sim_;
  std::string window_;
};

// The panel alone, as the window was before it showed the board: window
// pixels are panel pixels at scale 1.
TEST_F(WindowSession, KeysMouseScreenshotPacingAndClose) {
  const std::string card = (dir_ / "card.img").string();
  const std::string make_card = std::string(QOR_CARD_PATH) + " demo " + card + " > /dev/null";
  ASSERT_EQ(std::system(make_card.c_str()), 0) << make_card;
  start({"--card", card, "--window-layout", "panel"});
  std::size_t mark = wait_for(console_path(), "key value 1 \r\n", 0, kBootTimeout);
  ASSERT_NE(mark, std::string::npos) << "no first step on the console:\n" << read_text(log_path());
  window_ = find_window();
  ASSERT_FALSE(window_.empty()) << "no qor-sim window on " << display_.name();
  const bool has_display = title().find(kNoDisplayModel) == std::string::npos;

  // Pacing: the firmware idles in key mode; virtual time should follow the wall clock.
  const auto [wall0, virtual0] = title_edge();
  std::this_thread::sleep_for(5s);
  const auto [wall1, virtual1] = title_edge();
  ASSERT_GE(virtual0, 0) << title();
  ASSERT_GE(virtual1, 0) << title();
  const double wall = std::chrono::duration<double>(wall1 - wall0).count();
  const double advanced = virtual1 - virtual0;
  std::printf("pacing: %.3f s of virtual time in %.3f s of wall time (ratio %.4f)\n", advanced, wall, advanced / wall);
  EXPECT_GT(advanced, 0.0);
  EXPECT_LT(advanced, wall + 0.2) << "virtual time ran ahead of the wall clock";

  hold_key("s");
  mark = wait_for(console_path(), "key value 2 \r\n", mark, kStepTimeout);
  ASSERT_NE(mark, std::string::npos) << "KEY2 (s) did not step the demo";

  hold_key("m");
  mark = wait_for(console_path(), "CLEAR BLANK\n", mark, kStepTimeout);
  ASSERT_NE(mark, std::string::npos) << "KEY1 (m) did not enter touch mode";
  mark = wait_for(console_path(), "x = 200 y = 200\n", mark, kStepTimeout);
  ASSERT_NE(mark, std::string::npos) << "no mark at the start point";

  // A press near the bottom left corner: the firmware clamps the mark into the panel.
  display_.xdotool("mousemove --window " + window_ + " 5 475 mousedown 1 sleep 0.3 mouseup 1");
  bool touched = false;
  if (wait_for(log_path(), kNoTouchModel, 0, 2s) != std::string::npos) {
    std::printf("touch: not checked, no touch model is attached to the board yet\n");
  } else {
    mark = wait_for(console_path(), "x = 30 y = 450\n", mark, kStepTimeout);
    ASSERT_NE(mark, std::string::npos) << "the mouse press gave no clamped mark:\n" << read_text(console_path());
    touched = true;
  }

  display_.xdotool("key p");
  const std::size_t noted = wait_for(log_path(), "window: screenshot ", 0, kStepTimeout);
  ASSERT_NE(noted, std::string::npos) << "p wrote no screenshot:\n" << read_text(log_path());
  const std::string log = read_text(log_path());
  const std::string png = log.substr(noted, log.find('\n', noted) - noted);
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::string error;
  ASSERT_TRUE(sim::read_png(png, width, height, rgb, error)) << error;
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 480);
  if (has_display && width == 800 && height == 480) {
    const auto pixel = [&](int x, int y) {
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
      return std::array<int, 3>{rgb[at], rgb[at + 1], rgb[at + 2]};
    };
    // The displayed image is dimmed by the backlight, so red is "red only", not 255.
    const auto red = [](const std::array<int, 3>& p) { return p[0] >= 64 && p[1] <= 16 && p[2] <= 16; };
    // Each mark is 21 x 21 around its point: red at the centre and corners, the
    // cleared panel beside it. The start point's mark is there without a touch.
    std::vector<std::pair<int, int>> marks = {{200, 200}, {190, 190}, {210, 210}};
    if (touched) marks.insert(marks.end(), {{30, 450}, {20, 440}, {40, 460}});
    for (const auto& [x, y] : marks) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      const auto p = pixel(x, y);
      EXPECT_TRUE(red(p)) << p[0] << "," << p[1] << "," << p[2];
    }
    for (const auto& [x, y] : {std::pair{215, 200}, std::pair{45, 450}}) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      const auto p = pixel(x, y);
      EXPECT_FALSE(red(p)) << p[0] << "," << p[1] << "," << p[2];
    }
    if (!touched) std::printf("screenshot: the clamped mark not checked (no touch model)\n");
  } else {
    std::printf("screenshot: red marks not checked (no display model is attached to the board yet)\n");
  }

  ASSERT_TRUE(display_.close_window(std::stoul(window_)));
  EXPECT_EQ(sim_.wait(kExitTimeout), std::optional<int>(0)) << read_text(log_path());
  EXPECT_NE(read_text(stats_path()).find("\"virtual_time_s\""), std::string::npos) << "no stats written";
  const std::string end_log = read_text(log_path());
  const std::size_t figure = end_log.find("qor-sim: real time: ");
  ASSERT_NE(figure, std::string::npos) << end_log;
  std::printf("%s\n", end_log.substr(figure, end_log.find('\n', figure) - figure).c_str());
}

struct Png {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

// Whether `text`, in the window's font, is drawn in `area` on one of its text
// lines: glyph pixels lit, the cells' other pixels the background's colour.
bool shows_text(const Png& shot, const sim::LayoutRect& area, int first_line_y, const std::string& text) {
  const sim::FontRenderer fonts;
  const int width = static_cast<int>(text.size()) * sim::BoardLayout::kCharWidth;
  sim::Canvas ink(width, sim::BoardLayout::kLineHeight, 0);
  ink.text(fonts, sim::decode_utf8(text), 0, 0, 1, 0xFFFFFF, width);
  const auto background = shot.at(area.x + 1, area.y + 1);
  for (int y = first_line_y; y + sim::BoardLayout::kLineHeight <= area.y + area.h; y += sim::BoardLayout::kLineHeight) {
    for (int x = area.x; x + width <= area.x + area.w; ++x) {
      bool match = true;
      for (int dy = 0; dy < sim::BoardLayout::kLineHeight && match; ++dy) {
        for (int dx = 0; dx < width && match; ++dx)
          match = (ink.at(dx, dy) != 0) == (shot.at(x + dx, y + dy) != background);
      }
      if (match) return true;
    }
  }
  return false;
}

// The share of pixels outside `masked` that differ from the golden picture.
double differing_share(const Png& shot, const Png& golden, const std::vector<sim::LayoutRect>& masked) {
  std::size_t differ = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (std::any_of(masked.begin(), masked.end(), [&](const sim::LayoutRect& r) { return r.contains(x, y); }))
        continue;
      const auto a = shot.at(x, y), b = golden.at(x, y);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(a[c] - b[c]) > 8) {
          ++differ;
          break;
        }
      }
    }
  }
  return static_cast<double>(differ) / (static_cast<double>(shot.width) * shot.height);
}

// A picture for the drop: gradients and a checker, not of the panel's size.
void write_test_picture(const std::string& path) {
  constexpr int kWidth = 400, kHeight = 300;
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      rgb.push_back(static_cast<std::uint8_t>(x * 255 / (kWidth - 1)));
      rgb.push_back(static_cast<std::uint8_t>(y * 255 / (kHeight - 1)));
      rgb.push_back(((x / 20 + y / 20) % 2) != 0 ? 0xE0 : 0x20);
    }
  }
  std::string error;
  ASSERT_TRUE(sim::write_png(path, kWidth, kHeight, rgb, error)) << error;
}

// The board layout: the keys, the card slot and the console pane with the
// mouse, a picture dropped onto the window, and the whole window against a
// golden picture.
TEST_F(WindowSession, BoardControlsDropAndConsolePane) {
  constexpr int kWidth = 800, kHeight = 480;
  constexpr int kBacklight = 50;  // the demo's level
  const std::string card = (dir_ / "card.img").string();
  const std::string make_card = std::string(QOR_CARD_PATH) + " demo " + card + " > /dev/null";
  ASSERT_EQ(std::system(make_card.c_str()), 0) << make_card;
  start({"--card", card, "--card-writeback"});
  std::size_t mark = wait_for(console_path(), "key value 1 \r\n", 0, kBootTimeout);
  ASSERT_NE(mark, std::string::npos) << "no first step on the console:\n" << read_text(log_path());
  window_ = find_window();
  ASSERT_FALSE(window_.empty()) << "no qor-sim window on " << display_.name();
  const sim::Size natural = sim::BoardLayout::natural_size(sim::WindowLayout::kBoard, kWidth, kHeight, 1);
  const sim::BoardGeometry g = sim::BoardLayout::fit(sim::WindowLayout::kBoard, kWidth, kHeight, natural);
  EXPECT_NE(display_.xdotool("getwindowgeometry " + window_)
                .find("Geometry: " + std::to_string(natural.width) + "x" + std::to_string(natural.height)),
            std::string::npos);
  const auto click = [&](const sim::LayoutRect& r) {
    display_.xdotool("mousemove --window " + window_ + " " + std::to_string(r.x + r.w / 2) + " " +
                     std::to_string(r.y + r.h / 2) + " mousedown 1 sleep 0.3 mouseup 1");
  };
  // Presses the screenshot key and reads the picture its log note names.
  const auto screenshot = [&](const char* key, const char* note) {
    const std::size_t from = read_text(log_path()).size();
    display_.xdotool("key " + std::string(key));
    Png png;
    const std::size_t at = wait_for(log_path(), note, from, kStepTimeout);
    if (at == std::string::npos) return png;
    const std::string log = read_text(log_path());
    std::string error;
    EXPECT_TRUE(sim::read_png(log.substr(at, log.find('\n', at) - at), png.width, png.height, png.rgb, error)) << error;
    return png;
  };

  click(g.step_key);
  mark = wait_for(console_path(), "key value 2 \r\n", mark, kStepTimeout);
  ASSERT_NE(mark, std::string::npos) << "a click on KEY2 did not step the demo";
  std::this_thread::sleep_for(300ms);  // a frame or two for the pane
  const Png board = screenshot("P", "window: window screenshot ");
  ASSERT_EQ(board.width, natural.width);
  ASSERT_EQ(board.height, natural.height);
  EXPECT_TRUE(shows_text(board, g.console, g.console.y + 4, "key value 2")) << "the console pane lacks the line";

  // The whole window against its golden picture, but for what changes from
  // run to run: the status line and the times of the console lines.
  const std::string golden_path = std::string(QOR_GOLDEN_DIR) + "/board-step2.png";
  if (std::getenv("QOR_UPDATE_GOLDEN") != nullptr) {
    std::string error;
    ASSERT_TRUE(sim::write_png(golden_path, board.width, board.height, board.rgb, error)) << error;
  }
  Png golden;
  std::string error;
  ASSERT_TRUE(sim::read_png(golden_path, golden.width, golden.height, golden.rgb, error)) << error;
  ASSERT_EQ(golden.width, board.width);
  ASSERT_EQ(golden.height, board.height);
  const sim::LayoutRect times{g.console.x, g.console.y, 15 * sim::BoardLayout::kCharWidth, g.console.h};
  EXPECT_LT(differing_share(board, golden, {g.status, times}), 0.002) << "compare with " << golden_path;

  // A picture dropped on the left half of the panel is step 3's picture.
  const std::string picture = (dir_ / "dropped.png").string();
  write_test_picture(picture);
  display_.xdotool("mousemove --window " + window_ + " " + std::to_string(g.panel.x + 100) + " " +
                   std::to_string(g.panel.y + 100));
  std::string why;
  ASSERT_TRUE(display_.drop_file(std::stoul(window_), picture, 10s, why)) << why;
  ASSERT_NE(wait_for(log_path(), "dropped.png is now /800480/1.bmp, the picture of step 3", 0, kStepTimeout),
            std::string::npos)
      << read_text(log_path());
  const std::string expected_bmp = (dir_ / "expected.bmp").string();
  const std::string convert = std::string(QOR_CARD_PATH) + " bmp " + picture + " " + expected_bmp + " --size 800x480";
  ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
  const std::vector<std::uint8_t> expected = read_bytes(expected_bmp);
  ASSERT_EQ(expected.size(), 54u + kWidth * kHeight * 3);
  click(g.step_key);
  mark = wait_for(console_path(), "key value 3 \r\n", mark, kStepTimeout);
  ASSERT_NE(mark, std::string::npos);
  const Png step3 = screenshot("p", "window: screenshot ");
  ASSERT_EQ(step3.width, kWidth);
  std::size_t wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The BMP keeps its rows bottom-up, blue first; the panel shows RGB565 dimmed by the backlight.
      const std::uint8_t* bgr = &expected[54 + (static_cast<std::size_t>(kHeight - 1 - y) * kWidth + x) * 3];
      const unsigned r = (bgr[2] >> 3) * kBacklight / 100, gg = (bgr[1] >> 2) * kBacklight / 100,
                     b = (bgr[0] >> 3) * kBacklight / 100;
      const std::uint32_t shown = sim::widen_rgb565(static_cast<std::uint16_t>((r << 11) | (gg << 5) | b));
      const auto got = step3.at(x, y);
      wrong += got != std::array<int, 3>{static_cast<int>(shown >> 16), static_cast<int>((shown >> 8) & 0xFF),
                                         static_cast<int>(shown & 0xFF)};
    }
  }
  EXPECT_EQ(wrong, 0u) << "pixels of step 3 that are not the dropped picture";

  // A click on the slot takes the card out: the next picture is black, the slot empty.
  const sim::LayoutRect opening{g.card_slot.x + g.card_slot.w - 8, g.card_slot.y + g.card_slot.h - 8, 1, 1};
  const auto card_in_look = board.at(opening.x, opening.y);
  click(g.card_slot);
  ASSERT_NE(wait_for(log_path(), "board: card removed", 0, kStepTimeout), std::string::npos);
  click(g.step_key);
  mark = wait_for(console_path(), "key value 4 \r\n", mark, kStepTimeout);
  ASSERT_NE(mark, std::string::npos);
  std::this_thread::sleep_for(300ms);
  const Png out = screenshot("P", "window: window screenshot ");
  EXPECT_NE(out.at(opening.x, opening.y), card_in_look) << "the slot still shows a card";
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{400, 240}, std::pair{799, 479}}) {
    EXPECT_EQ(out.at(g.panel.x + x, g.panel.y + y), (std::array<int, 3>{0, 0, 0})) << "step 4 without a card";
  }
  // A second click puts it back.
  click(g.card_slot);
  ASSERT_NE(wait_for(log_path(), "board: card inserted", 0, kStepTimeout), std::string::npos);
  std::this_thread::sleep_for(300ms);
  const Png back = screenshot("P", "window: window screenshot ");
  EXPECT_EQ(back.at(opening.x, opening.y), card_in_look) << "the slot does not show the card again";

  // With --card-writeback the dropped picture reaches the image file, byte for byte as qor-card bmp makes it.
  display_.xdotool("key q");
  ASSERT_EQ(sim_.wait(kExitTimeout), std::optional<int>(0)) << read_text(log_path());
  const std::string got_bmp = (dir_ / "got.bmp").string();
  const std::string get = std::string(QOR_CARD_PATH) + " get " + card + " /800480/1.bmp " + got_bmp;
  ASSERT_EQ(std::system(get.c_str()), 0) << get;
  EXPECT_TRUE(read_bytes(got_bmp) == expected) << "the card's /800480/1.bmp is not qor-card bmp's conversion";
}

// A scenario given with --window runs first; then the board is the user's until q.
TEST_F(WindowSession, ScenarioRunsFirstThenQuitKeyEndsTheRun) {
  const std::string script = (dir_ / "first.scn").string();
  {
    std::FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("run 200ms\nexpect console \"Run APP\\r\\n\"\n", file);
    std::fclose(file);
  }
  start({script});
  ASSERT_NE(wait_for(log_path(), "scenario finished; the board is yours", 0, kBootTimeout), std::string::npos)
      << read_text(log_path());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sim_.running()) << "the run stopped at the end of the scenario:\n" << read_text(log_path());
  window_ = find_window();
  ASSERT_FALSE(window_.empty());
  display_.xdotool("mousemove --window " + window_ + " 400 240");
  display_.xdotool("key q");
  EXPECT_EQ(sim_.wait(kExitTimeout), std::optional<int>(0)) << read_text(log_path());
  EXPECT_NE(read_text(stats_path()).find("\"realtime\""), std::string::npos) << read_text(stats_path());
}

// The reset button and key start the whole board again from power-on, on the
// host build and on the image alike; the run goes on (here as fast as it goes).
void WindowSession::reset_starts_the_board_again(bool image, bool button) {
  std::vector<std::string> extra;
  if (image) extra = {"--image", QOR_IMAGE_PATH};
  start(extra);
  window_ = find_window();
  ASSERT_FALSE(window_.empty()) << read_text(log_path());
  display_.xdotool("mousemove --window " + window_ + " 400 240 key 3");
  // The start-up's first line, and one more after it.
  const std::size_t booted = wait_for(console_path(), "Run APP\r\n", 0, kBootTimeout);
  ASSERT_NE(booted, std::string::npos) << read_text(log_path());
  ASSERT_NE(wait_for(console_path(), "\n", booted, kStepTimeout), std::string::npos);
  if (button) {
    const sim::Size size = sim::BoardLayout::natural_size(sim::WindowLayout::kBoard, 800, 480, 1);
    const sim::LayoutRect reset = sim::BoardLayout::fit(sim::WindowLayout::kBoard, 800, 480, size).reset_button;
    display_.xdotool("mousemove --window " + window_ + " " + std::to_string(reset.x + reset.w / 2) + " " +
                     std::to_string(reset.y + reset.h / 2) + " click 1");
  } else {
    display_.xdotool("key r");
  }
  EXPECT_NE(wait_for(console_path(), "Run APP\r\n", booted, kBootTimeout), std::string::npos)
      << "the firmware did not start again:\n"
      << read_text(log_path());
  EXPECT_NE(read_text(log_path()).find("reset: the board starts again from power-on"), std::string::npos);
  ASSERT_TRUE(sim_.running()) << read_text(log_path());
  display_.xdotool("mousemove --window " + window_ + " 400 240 key q");
  EXPECT_EQ(sim_.wait(kExitTimeout), std::optional<int>(0)) << read_text(log_path());
}

TEST_F(WindowSession, ResetKeyStartsTheHostBuildAgain) { reset_starts_the_board_again(false, false); }
TEST_F(WindowSession, ResetButtonStartsTheImageAgain) { reset_starts_the_board_again(true, true); }

// Without an X server the window cannot open: one line naming the cause, status 2.
TEST(WindowWithoutDisplay, FailsWithOneLine) {
  const ScratchDir dir("window-nodisplay");
  Child sim;
  ASSERT_TRUE(sim.start({QOR_SIM_PATH, "--window", "--out", dir.path().string()}, {"DISPLAY=:none", "WAYLAND_DISPLAY="},
                        (dir / "out.txt").string(), (dir / "err.txt").string()));
  EXPECT_EQ(sim.wait(kExitTimeout), std::optional<int>(2));
  const std::string err = read_text((dir / "err.txt").string());
  EXPECT_NE(err.find("qor-sim: cannot open the window: no display"), std::string::npos) << err;
}

}  // namespace
}  // namespace qor::test
