// The window in-process, against a stand-in panel and touch input: what it shows,
// which pixels it refreshes, how the mouse maps to panel coordinates, how the
// keys hold KEY1/KEY2, and the screenshot. Runs under a private Xvfb.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "sim/front/png_writer.h"
#include "sim/front/window.h"
#include "support/scratch_dir.h"
#include "x_session.h"

namespace qor::test {
namespace {

using sim::from_ms;
using sim::Key;
using sim::PanelRect;

// Each panel pixel covers 2 x 2 window pixels. The window sizes and mouse positions written as
// plain numbers in the tests depend on this: a 200 x 100 panel gives a 400 x 200 window.
constexpr int kScale = 2;
constexpr std::uint16_t kRed = 0xF800;
constexpr std::uint16_t kBlue = 0x001F;
constexpr std::uint16_t kGrey = 0x8410;

// A panel the test paints itself. It keeps one image, the rectangle changed since the window last
// asked, and a count of image fetches, from which a test can tell whether the window refreshed.
class StandInPanel : public sim::PanelView {
 public:
  StandInPanel(int width, int height) { resize(width, height); }
  void resize(int width, int height) {
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<std::size_t>(width) * height, kGrey);
    // The corners are inclusive, hence the -1. A size of 0 x 0 gives {0, 0, -1, -1}, which holds
    // no pixel.
    dirty_ = {0, 0, width - 1, height - 1};
  }
  // Both corners are included and must lie inside the current size, as the coordinates index the
  // pixels directly.
  void paint(int x0, int y0, int x1, int y1, std::uint16_t color) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) pixels_[static_cast<std::size_t>(y) * width_ + x] = color;
    if (dirty_.empty()) {
      dirty_ = {x0, y0, x1, y1};
    } else {
      // Grows the rectangle to cover both changes: {0, 0, 9, 9} and {150, 60, 159, 69} become {0,
      // 0, 159, 69}. An empty rectangle is replaced above instead, so that its corners do not
      // stretch the result.
      dirty_ = {std::min(dirty_.x0, x0), std::min(dirty_.y0, y0), std::max(dirty_.x1, x1), std::max(dirty_.y1, y1)};
    }
  }
  int displayed_calls() const { return displayed_calls_; }

  int width() const override { return width_; }
  int height() const override { return height_; }
  void displayed(std::vector<std::uint16_t>& image) const override {
    ++displayed_calls_;
    image = pixels_;
  }
  const std::vector<std::uint16_t>& frame_buffer() const override { return pixels_; }
  // Hands the change over and resets it in one step, so each change is reported once and an idle
  // panel gives the window nothing to refresh.
  PanelRect take_dirty() override { return std::exchange(dirty_, PanelRect{}); }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint16_t> pixels_;
  PanelRect dirty_;
  mutable int displayed_calls_ = 0;
};

class RecordingTouch : public sim::TouchInput {
 public:
  explicit RecordingTouch(const sim::VirtualClock& clock) : clock_(clock) {}
  void finger_down(int x, int y) override { add("down " + std::to_string(x) + " " + std::to_string(y)); }
  void finger_move(int x, int y) override { add("move " + std::to_string(x) + " " + std::to_string(y)); }
  void finger_up() override { add("up"); }
  std::vector<std::string> events;
  std::vector<sim::Ticks> times;  // the virtual time of each event

 private:
  void add(std::string event) {
    events.push_back(std::move(event));
    times.push_back(clock_.now());
  }
  const sim::VirtualClock& clock_;
};

// One X server for the whole binary: SDL keeps its connection once opened.
VirtualDisplay* g_display = nullptr;

class WindowInput : public ::testing::Test {
 protected:
  // The statics keep the X server running until the process ends and try to start it once. If that
  // fails, g_display stays null and SetUp skips the tests. DISPLAY has to be set before a window
  // is opened, since SDL reads it when it connects.
  static void SetUpTestSuite() {
    static VirtualDisplay display;
    static std::string why;
    static const bool started = display.start(why);
    if (started) {
      g_display = &display;
      setenv("DISPLAY", display.name().c_str(), 1);
    }
  }

  void SetUp() override {
    if (g_display == nullptr) GTEST_SKIP() << "no X server could be started (is the xvfb package installed?)";
    scratch_ = std::make_unique<ScratchDir>("window-input");
    dir_ = scratch_->path();
  }
  // The window goes first because it was given the scratch folder as the place for its
  // screenshots.
  void TearDown() override {
    window_.reset();
    scratch_.reset();
  }

  void open(bool with_panel, bool with_touch, sim::WindowLayout layout = sim::WindowLayout::kPanel) {
    // The stand-ins replace whatever models the board attaches itself.
    board_.set_panel(with_panel ? &panel_ : nullptr);
    board_.set_touch_input(with_touch ? &touch_ : nullptr);
    // Has to exist before the window, which is handed a reference to it.
    pacer_ = std::make_unique<sim::RealtimePacer>(board_);
    std::string error;
    window_ = sim::Window::open(board_, *pacer_, sim::WindowConfig{"stand-in firmware", kScale, dir_.string(), layout},
                                error);
    ASSERT_NE(window_, nullptr) << error;
    const auto deadline = WallClock::now() + 10s;
    // Showing up can take a while, so the search is repeated for up to 10 s. The board is run in
    // between because the window handles its events only while the clock advances.
    while (id_.empty() && WallClock::now() < deadline) {
      pump(50ms);
      id_ = g_display->xdotool("search --onlyvisible --name 'stand-in firmware'");
    }
    ASSERT_FALSE(id_.empty());
    // xdotool prints one id per line. This keeps the first and drops the line break, which would
    // otherwise split the commands built from it.
    id_ = id_.substr(0, id_.find('\n'));
    pump(100ms);
  }

  // Runs the board (and with it the window's events) for this much wall time.
  // Returns the reason if the window stopped the run.
  std::optional<std::string> pump(std::chrono::milliseconds wall) {
    // The clock moves in steps of 2 ms of simulated time, and the wall time is checked between
    // them. A stop requested by the window arrives as an exception out of advance() and becomes
    // the return value.
    const auto until = WallClock::now() + wall;
    try {
      while (WallClock::now() < until) board_.clock().advance(from_ms(2));
    } catch (const sim::SimulationStop& stop) {
      return stop.reason;
    }
    return std::nullopt;
  }
  // Runs xdotool in the background while the board runs, so the window sees the input.
  std::optional<std::string> input(const std::string& args, std::chrono::milliseconds settle = 150ms) {
    // xdotool needs its own thread: called directly, it would block the board, and a "sleep"
    // between mouse moves would pass without the window seeing the first one. The arguments are
    // copied into the thread's function.
    auto done = std::async(std::launch::async, [args] { return g_display->xdotool(args); });
    std::optional<std::string> stop;
    while (done.wait_for(0ms) != std::future_status::ready && !stop) stop = pump(10ms);
    // After xdotool has finished, the window still gets the settle time to take in the last
    // events. After a stop the board is not run again, and the reason goes back to the caller.
    if (!stop) stop = pump(settle);
    return stop;
  }

  // The window's pixel at panel pixel (x, y), as the X server has it.
  std::array<int, 3> shown(int x, int y) { return g_display->pixel(std::stoul(id_), x * kScale + 1, y * kScale + 1); }
  // The colour as the window shows it: SDL may round the widening to 8 bits differently.
  static ::testing::AssertionResult looks(const std::array<int, 3>& shown, std::uint16_t color) {
    // Widening 5 bits to 8 has several usual results: the red of kGrey is 16, which becomes 128 by
    // shifting and 132 by also repeating the top bits. The tolerance of 4 accepts either.
    const auto rgb = sim::rgb565_to_rgb888({color});
    for (int i = 0; i < 3; ++i) {
      if (std::abs(shown[i] - rgb[i]) > 4) {
        return ::testing::AssertionFailure()
               << "shown " << shown[0] << "," << shown[1] << "," << shown[2] << ", expected about " << int{rgb[0]}
               << "," << int{rgb[1]} << "," << int{rgb[2]};
      }
    }
    return ::testing::AssertionSuccess();
  }

  sim::QorBoard board_;
  StandInPanel panel_{200, 100};
  RecordingTouch touch_{board_.clock()};
  std::unique_ptr<sim::RealtimePacer> pacer_;
  std::unique_ptr<sim::Window> window_;
  std::unique_ptr<ScratchDir> scratch_;
  std::filesystem::path dir_;
  std::string id_;
};

TEST_F(WindowInput, ShowsThePanelAndRefreshesOnlyWhenItChanges) {
  open(true, false);
  EXPECT_NE(g_display->xdotool("getwindowgeometry " + id_).find("Geometry: 400x200"), std::string::npos)
      << g_display->xdotool("getwindowgeometry " + id_);
  EXPECT_TRUE(looks(shown(10, 10), kGrey));

  // Opening the window has already fetched the first image and taken its change, so from here the
  // count moves only for new ones.
  const int calls = panel_.displayed_calls();
  pump(200ms);
  EXPECT_EQ(panel_.displayed_calls(), calls) << "the image was fetched again although nothing changed";

  panel_.paint(150, 60, 159, 69, kRed);
  pump(100ms);
  // One paint before the pump means one change to take, hence exactly one more fetch. The pixels
  // checked next are the painted corners and their neighbours just outside, which must stay grey.
  EXPECT_EQ(panel_.displayed_calls(), calls + 1);
  EXPECT_TRUE(looks(shown(150, 60), kRed));
  EXPECT_TRUE(looks(shown(159, 69), kRed));
  EXPECT_TRUE(looks(shown(160, 69), kGrey));
  EXPECT_TRUE(looks(shown(149, 60), kGrey));

  // A panel of another size (a rotation, another module): the window follows.
  panel_.resize(120, 150);
  // The new size of 120 x 150 at scale 2 makes a window of 240 x 300. Blue shows that the picture
  // comes from after the resize, not from the old grey one.
  panel_.paint(0, 0, 119, 149, kBlue);
  pump(100ms);
  EXPECT_NE(g_display->xdotool("getwindowgeometry " + id_).find("Geometry: 240x300"), std::string::npos)
      << g_display->xdotool("getwindowgeometry " + id_);
  EXPECT_TRUE(looks(shown(119, 149), kBlue));

  const std::string title = g_display->xdotool("getwindowname " + id_);
  EXPECT_EQ(title.rfind("qor-sim | stand-in firmware | ", 0), 0u) << title;
  EXPECT_EQ(title.find("no display model"), std::string::npos) << title;
}

// A display model that has no panel size yet (before its start-up) shows the
// default black panel; the window follows once the size is known.
TEST_F(WindowInput, PanelWithoutASizeYetWaitsForOne) {
  panel_.resize(0, 0);
  open(true, false);
  // 1600 x 960 is a default panel of 800 x 480 at scale 2.
  EXPECT_NE(g_display->xdotool("getwindowgeometry " + id_).find("Geometry: 1600x960"), std::string::npos)
      << g_display->xdotool("getwindowgeometry " + id_);
  panel_.resize(200, 100);
  pump(100ms);
  EXPECT_NE(g_display->xdotool("getwindowgeometry " + id_).find("Geometry: 400x200"), std::string::npos)
      << g_display->xdotool("getwindowgeometry " + id_);
  EXPECT_TRUE(looks(shown(199, 99), kGrey));
}

TEST_F(WindowInput, MouseIsAFingerInPanelCoordinates) {
  open(true, true);
  // Window pixel (101, 61) at scale 2 is panel pixel (50, 30); a drag past the
  // edge keeps the finger on the glass.
  ASSERT_FALSE(input("mousemove --window " + id_ + " 101 61 mousedown 1 sleep 0.1 mousemove --window " + id_ +
                     " 161 81 sleep 0.1 mousemove --window " + id_ + " 500 -40 sleep 0.1 mouseup 1"));
  // At least a down, two moves and an up. More moves may come in between, so the middle one is
  // searched for while the others are checked from the ends.
  ASSERT_GE(touch_.events.size(), 4u);
  EXPECT_EQ(touch_.events.front(), "down 50 30");
  EXPECT_NE(std::find(touch_.events.begin(), touch_.events.end(), "move 80 40"), touch_.events.end());
  // Window position (500, -40) lies right of and above the 200 x 100 panel, so it is held to the
  // last column and the first row.
  EXPECT_EQ(touch_.events[touch_.events.size() - 2], "move 199 0");
  EXPECT_EQ(touch_.events.back(), "up");
  // Moving without a button pressed is not a touch.
  const std::size_t before = touch_.events.size();
  ASSERT_FALSE(input("mousemove --window " + id_ + " 20 20"));
  EXPECT_EQ(touch_.events.size(), before);
}

TEST_F(WindowInput, KeysHoldKey1AndKey2WhileHeld) {
  open(true, false);
  struct Step {
    const char* xdotool;
    bool mode;
    bool step;
  };
  // M and F1 both hold KEY1, space and S both hold KEY2. Each row gives the state after its event:
  // with two keys down, letting go of one keeps the board key pressed until the other is up too.
  const Step kSteps[] = {
      {"keydown m", true, false},   {"keydown F1", true, false},    {"keyup m", true, false},
      {"keyup F1", false, false},   {"keydown space", false, true}, {"keydown s", false, true},
      {"keyup space", false, true}, {"keyup s", false, false},
  };
  ASSERT_FALSE(input("mousemove --window " + id_ + " 10 10"));
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.xdotool);
    ASSERT_FALSE(input(step.xdotool));
    EXPECT_EQ(board_.keys().pressed(Key::kMode), step.mode);
    EXPECT_EQ(board_.keys().pressed(Key::kStep), step.step);
  }
  // The second key pressed while the first is down does not count as another press.
  EXPECT_EQ(board_.keys().presses(Key::kMode), 1u);
  EXPECT_EQ(board_.keys().presses(Key::kStep), 1u);
}

TEST_F(WindowInput, ScreenshotIsThePanelAndNeverOverwrites) {
  open(true, false);
  panel_.paint(0, 0, 9, 9, kRed);
  // A picture from an earlier run stays.
  std::FILE* earlier = std::fopen((dir_ / "window-0001.png").c_str(), "w");
  ASSERT_NE(earlier, nullptr);
  std::fputs("earlier", earlier);
  std::fclose(earlier);
  ASSERT_FALSE(input("mousemove --window " + id_ + " 10 10 key p"));
  // The number already in use is skipped: the old file keeps its text and the new picture becomes
  // window-0002.png.
  EXPECT_EQ(read_text((dir_ / "window-0001.png").string()), "earlier");
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::string error;
  ASSERT_TRUE(sim::read_png((dir_ / "window-0002.png").string(), width, height, rgb, error)) << error;
  EXPECT_EQ(width, 200);
  EXPECT_EQ(height, 100);
  // The picture has the panel's own size, not the window's 400 x 200, and its colours are compared
  // exactly because they do not pass through the display.
  EXPECT_EQ(rgb, sim::rgb565_to_rgb888(panel_.frame_buffer()));
  EXPECT_NE(board_.log().entries().back().message.find("window-0002.png"), std::string::npos);
}

TEST_F(WindowInput, WithoutModelsABlackPanelAndOneNoteForTheMouse) {
  open(false, false);
  EXPECT_TRUE(looks(shown(10, 10), 0x0000));
  ASSERT_FALSE(input("mousemove --window " + id_ + " 10 10 click 1 sleep 0.1 click 1"));
  std::size_t notes = 0;
  for (const auto& entry : board_.log().entries()) notes += entry.message.find("no touch device") != std::string::npos;
  // Two clicks leave a single note in the log, so repeated clicks do not flood it.
  EXPECT_EQ(notes, 1u);
  const std::string title = g_display->xdotool("getwindowname " + id_);
  EXPECT_NE(title.find("no display model: black panel"), std::string::npos) << title;
}

// The window pixel at (x, y) of the window, as the X server has it.
std::array<int, 3> window_pixel(const std::string& id, int x, int y) { return g_display->pixel(std::stoul(id), x, y); }

TEST_F(WindowInput, BoardButtonsHoldTheKeysWhileTheMouseIsDown) {
  open(true, false, sim::WindowLayout::kBoard);
  const sim::BoardGeometry g = window_->geometry();
  struct Case {
    const char* name{};
    sim::LayoutRect button;
    Key key{};
  };
  const Case cases[] = {{"KEY1", g.mode_key, Key::kMode}, {"KEY2", g.step_key, Key::kStep}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int x = c.button.x + c.button.w / 2, y = c.button.y + c.button.h / 2;
    // A spot of the key cap without text, drawn darker while held.
    const int cap_x = c.button.x + c.button.w - 8, cap_y = c.button.y + c.button.h / 2;
    // Taken before the press, as the reference for both the held look and the return to normal
    // after the release.
    const auto released_look = window_pixel(id_, cap_x, cap_y);
    ASSERT_FALSE(
        input("mousemove --window " + id_ + " " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1"));
    EXPECT_TRUE(board_.keys().pressed(c.key));
    EXPECT_NE(window_pixel(id_, cap_x, cap_y), released_look) << "the button does not look held";
    // Sliding off the button does not let it go; only the release does.
    ASSERT_FALSE(input("mousemove --window " + id_ + " 2 2"));
    EXPECT_TRUE(board_.keys().pressed(c.key));
    ASSERT_FALSE(input("mouseup 1"));
    EXPECT_FALSE(board_.keys().pressed(c.key));
    // Each case uses a different key, so one press is the full count for it, and sliding off the
    // button has not added another.
    EXPECT_EQ(board_.keys().presses(c.key), 1u);
    EXPECT_EQ(window_pixel(id_, cap_x, cap_y), released_look);
  }
  // A key held by the keyboard stays held when the mouse lets go of its button.
  const std::string step = std::to_string(g.step_key.x + 4) + " " + std::to_string(g.step_key.y + 4);
  // S goes down first and stays down while the mouse clicks the same key's button, so the key has
  // two holders and the mouse gives up just one.
  ASSERT_FALSE(input("keydown s mousemove --window " + id_ + " " + step + " mousedown 1 sleep 0.05 mouseup 1"));
  EXPECT_TRUE(board_.keys().pressed(Key::kStep));
  ASSERT_FALSE(input("keyup s"));
  EXPECT_FALSE(board_.keys().pressed(Key::kStep));
}

TEST_F(WindowInput, CardSlotTakesTheCardOutAndPutsTheSameCardBack) {
  std::string error;
  auto card = sim::SdCard::create(sim::SdCardImage::in_memory(std::uint64_t{8} << 20), sim::SdCardType::kSdsc2,
                                  board_.clock(), board_.log(), error);
  ASSERT_NE(card, nullptr) << error;
  const std::uint8_t marker[] = {'Q', 'O', 'R'};
  // These bytes exist only in this card's memory, so finding them after the card is put back shows
  // that it is the same image and not a fresh one.
  card->image().write(4096, marker, sizeof marker);  // a change made while the card was in
  board_.insert_card(std::move(card));
  open(true, false, sim::WindowLayout::kBoard);
  const sim::LayoutRect slot = window_->geometry().card_slot;
  const std::string at = std::to_string(slot.x + slot.w / 2) + " " + std::to_string(slot.y + slot.h / 2);
  const int look_x = slot.x + slot.w - 10, look_y = slot.y + slot.h - 10;
  const auto in_look = window_pixel(id_, look_x, look_y);

  // The first click takes the card out. The pointer then stays over the slot, so the second click
  // needs no move.
  ASSERT_FALSE(input("mousemove --window " + id_ + " " + at + " click 1"));
  EXPECT_EQ(board_.sd_card(), nullptr);
  EXPECT_NE(window_pixel(id_, look_x, look_y), in_look) << "the slot still shows the card";

  ASSERT_FALSE(input("click 1"));
  ASSERT_NE(board_.sd_card(), nullptr);
  std::uint8_t read_back[3] = {};
  board_.sd_card()->image().read(4096, read_back, sizeof read_back);
  EXPECT_TRUE(std::equal(read_back, read_back + 3, marker)) << "the card came back without its changes";
  EXPECT_EQ(board_.sd_card()->state(), sim::SdCard::State::kIdle) << "a card put back starts from power-up";
  EXPECT_EQ(window_pixel(id_, look_x, look_y), in_look);
}

TEST_F(WindowInput, AnEmptySlotSaysSoInTheConsolePane) {
  open(true, false, sim::WindowLayout::kBoard);
  const sim::LayoutRect slot = window_->geometry().card_slot;
  ASSERT_FALSE(input("mousemove --window " + id_ + " " + std::to_string(slot.x + 5) + " " + std::to_string(slot.y + 5) +
                     " click 1"));
  // Has to hold before back() is called, which is undefined on an empty list.
  ASSERT_FALSE(window_->console().lines().empty());
  const auto& line = window_->console().lines().back();
  EXPECT_TRUE(line.from_simulator);
  EXPECT_EQ(line.text.rfind("qor-sim: the card slot is empty", 0), 0u) << line.text;
}

TEST_F(WindowInput, LayoutFollowsTheWindowsSizeAtWholeScales) {
  open(true, false, sim::WindowLayout::kBoard);
  EXPECT_EQ(window_->scale(), kScale);
  // The size the whole layout needs at scale 1 around a 200 x 100 panel. The cases below are
  // worked out from it.
  const sim::Size one = sim::BoardLayout::natural_size(sim::WindowLayout::kBoard, 200, 100, 1);
  struct Case {
    const char* name{};
    sim::Size size;
    int scale{};
  };
  // The scale is the largest whole number at which the layout fits in both directions. In the last
  // case the height is enough for 2, but the width is one pixel short, so the scale stays at 1.
  const Case cases[] = {
      {"taller than scale 1", {one.width + 30, one.height + 3 * sim::BoardLayout::kLineHeight}, 1},
      {"three times", {one.width * 3, one.height * 3}, 3},
      {"just short of twice", {one.width * 2 - 1, one.height * 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(
        input("windowsize " + id_ + " " + std::to_string(c.size.width) + " " + std::to_string(c.size.height), 300ms));
    EXPECT_EQ(window_->scale(), c.scale);
    const sim::LayoutRect panel = window_->geometry().panel;
    EXPECT_EQ(panel.w, 200 * c.scale);
    // The panel's last pixel at the bottom right is grey only if the picture fills its whole
    // rectangle at the new scale.
    EXPECT_TRUE(looks(window_pixel(id_, panel.x + panel.w - 1, panel.y + panel.h - 1), kGrey));
  }
  // Room below the layout at scale 1 becomes lines of the console pane.
  ASSERT_FALSE(input("windowsize " + id_ + " " + std::to_string(one.width) + " " +
                         std::to_string(one.height + 3 * sim::BoardLayout::kLineHeight),
                     300ms));
  // The window is three line heights taller than the layout needs, which gives three lines on top
  // of the minimum.
  EXPECT_EQ(window_->geometry().console_lines, sim::BoardLayout::kMinConsoleLines + 3);
}

TEST_F(WindowInput, HaltedBoardShowsInTheTitle) {
  open(true, false, sim::WindowLayout::kBoard);
  board_.set_halted(true);
  pump(300ms);
  EXPECT_NE(g_display->xdotool("getwindowname " + id_).find("| halted"), std::string::npos);
  board_.set_halted(false);
  pump(300ms);
  EXPECT_EQ(g_display->xdotool("getwindowname " + id_).find("halted"), std::string::npos);
}

TEST_F(WindowInput, QuitKeyStopsTheRunCleanly) {
  open(true, false);
  // S is pressed and deliberately not released, so that a key is still held when the run ends.
  ASSERT_FALSE(input("mousemove --window " + id_ + " 10 10 keydown s"));
  EXPECT_TRUE(board_.keys().pressed(Key::kStep));
  const auto stop = input("key q");
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, "q pressed in the window");
  EXPECT_FALSE(board_.keys().pressed(Key::kStep)) << "a key held at the end stays pressed";
  // The X server is shared by the whole binary, so S is let go there to keep it from staying down
  // for later tests. It goes straight to xdotool because the run has already stopped.
  g_display->xdotool("keyup s");
}

// An RGB888 pixel as one number, 0xRRGGBB.
int packed(const std::array<int, 3>& rgb) { return rgb[0] << 16 | rgb[1] << 8 | rgb[2]; }

TEST_F(WindowInput, AQuickClickLastsOneSampleOfTheTouchDevice) {
  open(true, true);
  ASSERT_FALSE(input("mousemove --window " + id_ + " 101 61 click 1"));
  ASSERT_EQ(touch_.events.size(), 2u);
  EXPECT_EQ(touch_.events[0], "down 50 30");
  EXPECT_EQ(touch_.events[1], "up");
  EXPECT_GE(touch_.times[1] - touch_.times[0], sim::TouchController::kReportPeriod);
  // A press held longer is lifted when the button comes up, not after the shortest touch
  // (a loaded machine may write off some of the 200 ms as lag).
  ASSERT_FALSE(input("mousedown 1 sleep 0.2 mouseup 1", 0ms));
  ASSERT_EQ(touch_.events.size(), 4u);
  EXPECT_EQ(touch_.events[3], "up");
  EXPECT_GE(touch_.times[3] - touch_.times[2], 3 * sim::TouchController::kReportPeriod);
}

TEST_F(WindowInput, ATouchShowsItsMarkerAndCoordinatesWhileTheFingerIsDown) {
  open(true, true);
  const auto before = shown(50, 30);
  ASSERT_FALSE(input("mousemove --window " + id_ + " 101 61 mousedown 1"));
  EXPECT_EQ(packed(g_display->pixel(std::stoul(id_), 101, 61)), 0xFF00FF) << "no cross where the finger is";
  EXPECT_NE(g_display->xdotool("getwindowname " + id_).find("| finger at 50, 30"), std::string::npos);
  ASSERT_FALSE(input("mousemove --window " + id_ + " 141 81"));
  EXPECT_EQ(packed(g_display->pixel(std::stoul(id_), 141, 81)), 0xFF00FF) << "the cross does not follow the finger";
  EXPECT_NE(g_display->xdotool("getwindowname " + id_).find("| finger at 70, 40"), std::string::npos);
  ASSERT_FALSE(input("mouseup 1"));
  EXPECT_EQ(shown(70, 40), before) << "the cross stays after the finger is lifted";
  EXPECT_EQ(g_display->xdotool("getwindowname " + id_).find("finger"), std::string::npos);
}

TEST_F(WindowInput, HelpOverlayOnHOrQuestionMark) {
  open(true, false, sim::WindowLayout::kBoard);
  const sim::Size window = window_->geometry().window;
  const int cx = window.width / 2, cy = window.height / 2;
  const auto plain = window_pixel(id_, cx, cy);
  struct Step {
    const char* keys;
    bool shown;
  };
  const Step kSteps[] = {{"key h", true}, {"key h", false}, {"key question", true}, {"key Escape", false}};
  ASSERT_FALSE(input("mousemove --window " + id_ + " 5 5"));
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.keys);
    ASSERT_FALSE(input(step.keys));
    const auto now = window_pixel(id_, cx, cy);
    if (step.shown) {
      EXPECT_NE(now, plain) << "no help over the board";
    } else {
      EXPECT_EQ(now, plain) << "the help stays";
    }
  }
}

TEST_F(WindowInput, PauseHoldsVirtualTimeUntilResumed) {
  open(true, false, sim::WindowLayout::kBoard);
  ASSERT_FALSE(input("mousemove --window " + id_ + " 5 5"));
  const auto wall_start = WallClock::now();
  ASSERT_FALSE(input("key Pause sleep 0.5 key F5"));
  const auto wall = WallClock::now() - wall_start;
  std::vector<const sim::ConsoleTail::Line*> notes;
  for (const auto& line : window_->console().lines()) {
    if (line.text.find("paused") != std::string::npos || line.text == "qor-sim: resumed") notes.push_back(&line);
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]->time, notes[1]->time) << "virtual time went on while paused";
  EXPECT_GE(wall, 500ms);
  EXPECT_EQ(g_display->xdotool("getwindowname " + id_).find("paused"), std::string::npos);
  // Real-time pacing goes on from the resume, with no rush to catch up the paused time.
  const sim::Ticks resumed = board_.now();
  pump(500ms);
  EXPECT_LT(sim::to_seconds(board_.now() - resumed), 0.75);
}

TEST_F(WindowInput, DigitKeysSetTheSpeedAndTheTitleShowsTheRatio) {
  open(true, false, sim::WindowLayout::kBoard);
  ASSERT_FALSE(input("mousemove --window " + id_ + " 5 5"));
  struct Case {
    const char* key;
    double speed;
    // Virtual seconds per wall second over a second: never above the speed, and
    // clearly moving (a loaded machine writes some lag off at any speed).
    double least_ratio, most_ratio;
  };
  const Case kCases[] = {{"2", 10.0, 1.5, 10.5}, {"3", 0.0, 12.0, 1e9}, {"1", 1.0, 0.2, 1.05}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    ASSERT_FALSE(input(std::string("key ") + c.key));
    EXPECT_EQ(pacer_->speed(), c.speed);
    const sim::Ticks start = board_.now();
    const auto wall_start = WallClock::now();
    pump(1000ms);
    const double wall = std::chrono::duration<double>(WallClock::now() - wall_start).count();
    const double ratio = sim::to_seconds(board_.now() - start) / wall;
    EXPECT_GE(ratio, c.least_ratio);
    EXPECT_LE(ratio, c.most_ratio);
    // "qor-sim | firmware | 12.345 s | 9.98x ..."
    const std::string title = g_display->xdotool("getwindowname " + id_);
    const auto bar = title.find(" s | ");
    ASSERT_NE(bar, std::string::npos) << title;
    const double shown = std::atof(title.c_str() + bar + 5);
    EXPECT_GE(shown, c.least_ratio) << title;
  }
}

TEST_F(WindowInput, LongConsoleLinesWrapAndScreenshotsAreNotedInThePane) {
  open(true, false, sim::WindowLayout::kBoard);
  const sim::BoardGeometry g = window_->geometry();
  // Two full rows of text and a part of a third (the time takes 14 columns of the first).
  const auto text_columns = static_cast<std::size_t>(g.console_columns - 14);
  const std::string long_line(2 * text_columns + 5, 'W');
  for (const char c : long_line + "\r\n") board_.console().put(static_cast<std::uint8_t>(c));
  // The second screenshot shows the first one's notice.
  ASSERT_FALSE(input("mousemove --window " + id_ + " 5 5 key P sleep 0.2 key P"));
  const auto& lines = window_->console().lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.back().from_simulator);
  EXPECT_NE(lines.back().text.find("board-0002.png"), std::string::npos) << lines.back().text;

  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::string error;
  ASSERT_TRUE(sim::read_png((dir_ / "board-0002.png").string(), width, height, rgb, error)) << error;
  // Text pixels in the band of console row `row`, between x0 and x1.
  auto lit = [&](int row, int x0, int x1) {
    const int s = g.scale, line = sim::BoardLayout::kLineHeight * s;
    const int top = g.console.y + 4 * s + row * line;
    int count = 0;
    for (int y = top; y < top + line; ++y) {
      for (int x = x0; x < x1; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
        count += rgb[at] > 0x40 || rgb[at + 1] > 0x40 || rgb[at + 2] > 0x40;
      }
    }
    return count;
  };
  const int s = g.scale;
  const int left = g.console.x + 4 * s, text_left = left + 14 * sim::BoardLayout::kCharWidth * s;
  // Rows 0..2 hold the long line: its time once, its text wrapped under itself; row 3 the notice.
  EXPECT_GT(lit(0, left, text_left), 0) << "no time in front of the line";
  for (const int row : {1, 2}) {
    SCOPED_TRACE(row);
    EXPECT_GT(lit(row, text_left, text_left + 4 * sim::BoardLayout::kCharWidth * s), 0) << "the line is not wrapped";
    EXPECT_EQ(lit(row, left, text_left), 0) << "a wrapped row has a time of its own";
  }
  EXPECT_GT(lit(3, left, text_left), 0) << "the screenshot notice is not below the wrapped line";
}

// The UART line: Enter opens it, the text goes to USART1's receiver with a CR at
// the next Enter, as `type` sends it; while it is open the keys are text.
TEST_F(WindowInput, TheUartLineSendsTypedTextToTheReceiver) {
  constexpr std::uint32_t kRccApb2Enr = 0x4002'1018, kUsart1Brr = 0x4001'3808, kUsart1Cr1 = 0x4001'380C;
  constexpr std::uint32_t kUsart1En = 1u << 14, kIopaEn = 1u << 2, kUe = 1u << 13, kRe = 1u << 2;
  board_.bus().write(kRccApb2Enr, kUsart1En | kIopaEn, 4);
  board_.bus().write(kUsart1Brr, 69, 4);  // 115200 baud at the reset clock
  board_.bus().write(kUsart1Cr1, kUe | kRe, 4);
  open(true, false, sim::WindowLayout::kBoard);
  ASSERT_FALSE(input("mousemove --window " + id_ + " 5 5 key Return type qsx"));
  EXPECT_FALSE(board_.keys().pressed(Key::kStep)) << "a key of the line worked the board";
  // xdotool's type takes every word after it as text: each ends its command.
  ASSERT_FALSE(input("key BackSpace type m"));
  ASSERT_FALSE(input("key Return", 300ms));
  EXPECT_EQ(board_.usart1().bytes_received(), 4u) << "qsm and the CR";
  EXPECT_EQ(board_.keys().presses(Key::kStep), 0u);
  ASSERT_FALSE(window_->console().lines().empty());
  EXPECT_EQ(window_->console().lines().back().text, "qor-sim: sent to USART1: qsm\\r");
  // Closed again, the keys are the board's; Esc drops a line unsent.
  ASSERT_FALSE(input("keydown s sleep 0.1 keyup s key Return type abc"));
  ASSERT_FALSE(input("key Escape", 300ms));
  EXPECT_EQ(board_.keys().presses(Key::kStep), 1u);
  EXPECT_EQ(board_.usart1().bytes_received(), 4u);
}

}  // namespace
}  // namespace qor::test
