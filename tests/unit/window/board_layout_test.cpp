// Where the window puts the panel and the board's controls, at every scale.

#include <gtest/gtest.h>

#include "sim/front/board_layout.h"

namespace qor::sim {
namespace {

// Checks the window geometry as plain numbers, without opening a window. natural_size turns a
// layout, panel size and scale into a window size, fit goes the other way and yields a
// BoardGeometry of rectangles, and hit maps a pointer position to a control. Most tests feed a
// natural size, sometimes altered by a few pixels, into fit, so that the two are held to agree.
// Rectangles are half-open throughout: x + w is the first pixel outside.
struct SizeCase {
  const char* name;
  WindowLayout layout;
  int panel_width, panel_height, scale;
  Size expected;
};

// At scale 1 the board adds 164 pixels to the panel's width and 202 to its height: 800 x 480 gives
// 964 x 682. The small panel would give a height of 302 by that sum, but its side column needs
// 466. The panel layout adds nothing, so 800 x 480 at 3 is exactly 2400 x 1440.
const SizeCase kSizes[] = {
    {"BoardAtOne", WindowLayout::kBoard, 800, 480, 1, {964, 682}},
    {"BoardAtTwo", WindowLayout::kBoard, 800, 480, 2, {1928, 1364}},
    {"SquarePanelBoard", WindowLayout::kBoard, 480, 480, 1, {644, 682}},
    // A small panel: the column beside it is taller than the panel.
    {"SmallPanelBoard", WindowLayout::kBoard, 200, 100, 1, {364, 466}},
    {"PanelAlone", WindowLayout::kPanel, 800, 480, 3, {2400, 1440}},
};

// GoogleTest finds this by argument type and prints the case's name in failures instead of its raw
// bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class NaturalSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(NaturalSize, IsTheLayoutAtItsScale) {
  const SizeCase& c = GetParam();
  const Size size = BoardLayout::natural_size(c.layout, c.panel_width, c.panel_height, c.scale);
  EXPECT_EQ(size.width, c.expected.width);
  EXPECT_EQ(size.height, c.expected.height);
  // Fitting the layout into its own natural size gives back the scale and the panel at whole pixels.
  const BoardGeometry g = BoardLayout::fit(c.layout, c.panel_width, c.panel_height, size);
  EXPECT_EQ(g.scale, c.scale);
  EXPECT_EQ(g.panel.w, c.panel_width * c.scale);
  EXPECT_EQ(g.panel.h, c.panel_height * c.scale);
}

// These names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, NaturalSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(BoardLayout, ScaleIsTheLargestWholeNumberThatFits) {
  const Size two = BoardLayout::natural_size(WindowLayout::kBoard, 800, 480, 2);
  struct Case {
    const char* name{};
    Size window;
    int scale{};
  };
  // Both directions must fit, and the smaller one decides: three times the width has room for
  // scale 6, but the height holds it at 2. The scale never drops below 1, even when the window is
  // too small for the layout.
  const Case cases[] = {
      {"exactly twice", two, 2},
      {"a pixel short in width", {two.width - 1, two.height}, 1},
      {"a pixel short in height", {two.width, two.height - 1}, 1},
      {"smaller than the layout", {300, 200}, 1},
      {"wider only", {two.width * 3, two.height}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoardLayout::fit(WindowLayout::kBoard, 800, 480, c.window).scale, c.scale);
  }
}

TEST(BoardLayout, ExtraRoomGoesToTheConsolePane) {
  const Size one = BoardLayout::natural_size(WindowLayout::kBoard, 800, 480, 1);
  const BoardGeometry natural = BoardLayout::fit(WindowLayout::kBoard, 800, 480, one);
  EXPECT_EQ(natural.console_lines, BoardLayout::kMinConsoleLines);
  // The added room is too little for scale 2. The 7 pixels beyond five line heights must not count
  // as a sixth line, nor push the pane past the window's bottom edge.
  const BoardGeometry taller = BoardLayout::fit(WindowLayout::kBoard, 800, 480,
                                                {one.width + 200, one.height + 5 * BoardLayout::kLineHeight + 7});
  EXPECT_EQ(taller.scale, 1);
  EXPECT_EQ(taller.console_lines, BoardLayout::kMinConsoleLines + 5);
  EXPECT_EQ(taller.console.x + taller.console.w, one.width + 200 - 8) << "the pane reaches the right margin";
  EXPECT_GT(taller.console_columns, natural.console_columns);
  EXPECT_EQ(taller.panel.x, natural.panel.x) << "the panel stays where it was";
  EXPECT_LE(taller.console.y + taller.console.h, one.height + 5 * BoardLayout::kLineHeight + 7);
}

TEST(BoardLayout, ControlsDoNotOverlapAndStayInTheWindow) {
  for (int scale : {1, 2, 3}) {
    SCOPED_TRACE(scale);
    const Size size = BoardLayout::natural_size(WindowLayout::kBoard, 800, 480, scale);
    const BoardGeometry g = BoardLayout::fit(WindowLayout::kBoard, 800, 480, size);
    const LayoutRect rects[] = {g.header,    g.panel,     g.mode_key,     g.step_key, g.busy_led,
                                g.reset_led, g.card_slot, g.reset_button, g.status,   g.console};
    for (std::size_t i = 0; i < std::size(rects); ++i) {
      const LayoutRect& a = rects[i];
      // An empty rectangle at the origin would pass the bounds check below, so a control that was
      // never placed has to be caught here.
      EXPECT_FALSE(a.empty()) << i;
      EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.w <= size.width && a.y + a.h <= size.height) << i;
      for (std::size_t j = i + 1; j < std::size(rects); ++j) {
        const LayoutRect& b = rects[j];
        // Rectangles that share an edge count as apart. Starting j at i + 1 compares each pair
        // once; the numbers in a failure are positions in rects.
        const bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
        EXPECT_TRUE(apart) << i << " overlaps " << j;
      }
    }
  }
}

TEST(BoardLayout, HitTellsTheControlUnderThePointer) {
  const Size size = BoardLayout::natural_size(WindowLayout::kBoard, 800, 480, 2);
  const BoardGeometry g = BoardLayout::fit(WindowLayout::kBoard, 800, 480, size);
  // The corners pin the exact extent: the last pixel inside is one short of x + w and y + h.
  const auto centre = [&](const LayoutRect& r, Control expected) {
    EXPECT_EQ(g.hit(r.x + r.w / 2, r.y + r.h / 2), expected);
    EXPECT_EQ(g.hit(r.x, r.y), expected) << "top left corner";
    EXPECT_EQ(g.hit(r.x + r.w - 1, r.y + r.h - 1), expected) << "bottom right corner";
  };
  centre(g.panel, Control::kPanel);
  centre(g.mode_key, Control::kModeKey);
  centre(g.step_key, Control::kStepKey);
  centre(g.card_slot, Control::kCardSlot);
  centre(g.reset_button, Control::kResetButton);
  EXPECT_EQ(g.hit(g.panel.x + g.panel.w, g.panel.y), Control::kNone) << "just right of the panel";
  EXPECT_EQ(g.hit(g.console.x + 10, g.console.y + 10), Control::kNone);
  EXPECT_EQ(g.hit(g.busy_led.x + 1, g.busy_led.y + 1), Control::kNone) << "indicators are not buttons";
}

TEST(BoardLayout, PanelAloneIsCentredAndEverywhereTheGlass) {
  // 450 / 200 and 260 / 100 both round down to 2, so the panel is 400 x 200 and the leftover 50
  // and 60 pixels are halved into offsets 25 and 30.
  const BoardGeometry g = BoardLayout::fit(WindowLayout::kPanel, 200, 100, {450, 260});
  EXPECT_EQ(g.scale, 2);
  EXPECT_EQ(g.panel.x, 25);
  EXPECT_EQ(g.panel.y, 30);
  // This point lies in the margin, outside g.panel, and still counts as the panel. In this layout
  // a kPanel hit therefore does not promise coordinates within the panel's rectangle.
  EXPECT_EQ(g.hit(0, 0), Control::kPanel);
  EXPECT_TRUE(g.mode_key.empty());
  EXPECT_TRUE(g.console.empty());
}

TEST(BoardLayout, LayoutNames) {
  EXPECT_EQ(parse_window_layout("board"), WindowLayout::kBoard);
  EXPECT_EQ(parse_window_layout("panel"), WindowLayout::kPanel);
  // Names match by exact case; anything else gives no layout rather than a default.
  EXPECT_EQ(parse_window_layout("Board"), std::nullopt);
  EXPECT_EQ(parse_window_layout(""), std::nullopt);
}

}  // namespace
}  // namespace qor::sim
