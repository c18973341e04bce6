/*
 * Works out where the window's parts go and which of them a position falls on. fit() derives the
 * largest whole scale from the size at scale 1, then hands over to one of two placers: the panel
 * alone and centred, or the panel with the column beside it and the status line and console below.
 * board_base() and place_board() add up the same constants separately, so a part added to one must
 * be added to the other. hit() then tests the rectangles they produced.
 */
#include "sim/front/board_layout.h"

#include <algorithm>

#include "sim/core/name_table.h"

namespace qor::sim {
namespace {

// Layout units at scale 1.
constexpr int kMargin = 8;
constexpr int kHeaderHeight = BoardLayout::kLineHeight + 4;
constexpr int kColumnGap = 12;
constexpr int kColumnWidth = 136;  // the keys, indicators and slot beside the panel
constexpr int kKeyHeight = 40;
constexpr int kKeyGap = 8;
constexpr int kLedSize = 12;
constexpr int kLedRow = BoardLayout::kLineHeight + 4;
constexpr int kSectionGap = 16;
constexpr int kSlotHeight = 2 * BoardLayout::kLineHeight + 16;
constexpr int kStatusGap = 8;
constexpr int kConsoleGap = 6;
// The painter has its own constant of this name; the two must agree, or the text drawn no longer
// matches the lines and columns counted here.
constexpr int kConsolePadding = 4;

// The terms follow place_board()'s way down the column and must change with it. They add up to
// 264, so a panel 240 high still gets a body of 264 and the status line stays below the reset
// button.
constexpr int kColumnHeight =
    2 * kKeyHeight + kKeyGap + kSectionGap + 2 * kLedRow + kSectionGap + kSlotHeight + kSectionGap + kKeyHeight;

int console_height(int lines) { return lines * BoardLayout::kLineHeight + 2 * kConsolePadding; }

// The board layout at scale 1 with the minimum console pane.
Size board_base(int panel_width, int panel_height) {
  const int body = std::max(panel_height, kColumnHeight);
  // For a 240 x 320 panel this gives 404 x 522.
  return {kMargin + panel_width + kColumnGap + kColumnWidth + kMargin,
          kMargin + kHeaderHeight + body + kStatusGap + BoardLayout::kLineHeight + kConsoleGap +
              console_height(BoardLayout::kMinConsoleLines) + kMargin};
}

LayoutRect scaled(int x, int y, int w, int h, int s) { return {x * s, y * s, w * s, h * s}; }

// Leaves the other rectangles empty and the console without lines, so code using them must look at
// the layout first.
BoardGeometry place_panel_only(int panel_width, int panel_height, Size window, int s) {
  BoardGeometry g;
  g.layout = WindowLayout::kPanel;
  g.scale = s;
  g.window = window;
  // Centred when the window is larger than the panel at this scale.
  g.panel = {std::max(0, (window.width - panel_width * s) / 2), std::max(0, (window.height - panel_height * s) / 2),
             panel_width * s, panel_height * s};
  return g;
}

BoardGeometry place_board(int panel_width, int panel_height, Size window, int s) {
  BoardGeometry g;
  g.layout = WindowLayout::kBoard;
  g.scale = s;
  g.window = window;
  const Size base = board_base(panel_width, panel_height);
  g.header = scaled(kMargin, kMargin, base.width - 2 * kMargin, kHeaderHeight, s);
  const int top = kMargin + kHeaderHeight;
  g.panel = scaled(kMargin, top, panel_width, panel_height, s);

  const int column = kMargin + panel_width + kColumnGap;
  int y = top;
  g.mode_key = scaled(column, y, kColumnWidth, kKeyHeight, s);
  y += kKeyHeight + kKeyGap;
  g.step_key = scaled(column, y, kColumnWidth, kKeyHeight, s);
  y += kKeyHeight + kSectionGap;
  const int led_inset = (kLedRow - kLedSize) / 2;
  g.busy_led = scaled(column, y + led_inset, kLedSize, kLedSize, s);
  y += kLedRow;
  g.reset_led = scaled(column, y + led_inset, kLedSize, kLedSize, s);
  y += kLedRow + kSectionGap;
  g.card_slot = scaled(column, y, kColumnWidth, kSlotHeight, s);
  y += kSlotHeight + kSectionGap;
  g.reset_button = scaled(column, y, kColumnWidth, kKeyHeight, s);

  const int body = std::max(panel_height, kColumnHeight);
  const int status_y = top + body + kStatusGap;
  // The status line and the console pane reach the window's right edge.
  const int wide = std::max(base.width, window.width / s) - 2 * kMargin;
  g.status = scaled(kMargin, status_y, wide, BoardLayout::kLineHeight, s);
  const int console_y = status_y + BoardLayout::kLineHeight + kConsoleGap;
  // What is left for text below the status line, in whole units. With a 240 x 320 panel at scale 2
  // in a window 1100 high: 550 - 378 - 8 - 8 = 156, which holds 9 lines.
  const int room = window.height / s - console_y - kMargin - 2 * kConsolePadding;
  g.console_lines = std::max(BoardLayout::kMinConsoleLines, room / BoardLayout::kLineHeight);
  g.console = scaled(kMargin, console_y, wide, console_height(g.console_lines), s);
  g.console_columns = (wide - 2 * kConsolePadding) / BoardLayout::kCharWidth;
  return g;
}

}  // namespace

std::optional<WindowLayout> parse_window_layout(std::string_view name) {
  constexpr NamedValue<WindowLayout> kLayouts[] = {{"board", WindowLayout::kBoard}, {"panel", WindowLayout::kPanel}};
  return value_of(kLayouts, name);
}

// The rectangles don't overlap, so the order of the tests doesn't matter. The indicators, the
// status line and the console count as kNone.
Control BoardGeometry::hit(int x, int y) const {
  if (layout == WindowLayout::kPanel) return Control::kPanel;  // the whole window is the glass
  if (panel.contains(x, y)) return Control::kPanel;
  if (mode_key.contains(x, y)) return Control::kModeKey;
  if (step_key.contains(x, y)) return Control::kStepKey;
  if (card_slot.contains(x, y)) return Control::kCardSlot;
  if (reset_button.contains(x, y)) return Control::kResetButton;
  return Control::kNone;
}

Size BoardLayout::natural_size(WindowLayout layout, int panel_width, int panel_height, int scale) {
  if (layout == WindowLayout::kPanel) return {panel_width * scale, panel_height * scale};
  const Size base = board_base(panel_width, panel_height);
  return {base.width * scale, base.height * scale};
}

BoardGeometry BoardLayout::fit(WindowLayout layout, int panel_width, int panel_height, Size window) {
  const Size base = natural_size(layout, panel_width, panel_height, 1);
  // The tighter direction decides: a 900 x 1100 window over a 404 x 522 layout gives min(2, 2) =
  // 2. A window smaller than the layout gives 0, raised to 1, and the parts then run past its
  // edge. In the panel layout the panel's sides are the divisors, so they must be above 0.
  const int s = std::max(1, std::min(window.width / base.width, window.height / base.height));
  return layout == WindowLayout::kPanel ? place_panel_only(panel_width, panel_height, window, s)
                                        : place_board(panel_width, panel_height, window, s);
}

}  // namespace qor::sim
