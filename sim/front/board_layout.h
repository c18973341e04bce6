#pragma once
// Where the window puts things: the panel and, in the board layout, the keys,
// the busy and reset indicators, the card slot, the status line and the console
// pane around it. Everything is measured in layout units at scale 1 and
// multiplied by the scale, so the panel is always shown at a whole number of
// window pixels per panel pixel. A window larger than the layout at its scale
// gives the extra room to the console pane.

#include <optional>
#include <string_view>

namespace qor::sim {

enum class WindowLayout { kBoard, kPanel };
// "board" or "panel"; none for anything else.
std::optional<WindowLayout> parse_window_layout(std::string_view name);

struct LayoutRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool empty() const { return w <= 0 || h <= 0; }
};

struct Size {
  int width = 0;
  int height = 0;
};

// What a window position is over.
enum class Control { kNone, kPanel, kModeKey, kStepKey, kCardSlot, kResetButton };

struct BoardGeometry {
  WindowLayout layout = WindowLayout::kBoard;
  int scale = 1;
  Size window;
  LayoutRect header;  // the board's name and firmware configuration
  LayoutRect panel;
  LayoutRect mode_key;
  LayoutRect step_key;
  LayoutRect busy_led;  // the indicator; its label follows to the right
  LayoutRect reset_led;
  LayoutRect card_slot;
  LayoutRect reset_button;  // the board's reset (NRST) button
  LayoutRect status;
  LayoutRect console;
  int console_lines = 0;    // lines of text the console pane shows
  int console_columns = 0;  // half-width characters in one of its lines

  Control hit(int x, int y) const;
};

class BoardLayout {
 public:
  // Glyph cell of the window's text at scale 1 (GNU Unifont half-width).
  static constexpr int kCharWidth = 8;
  static constexpr int kLineHeight = 16;
  static constexpr int kMinConsoleLines = 8;

  // The window size that shows everything at `scale`.
  static Size natural_size(WindowLayout layout, int panel_width, int panel_height, int scale);
  // The largest whole scale (at least 1) at which the layout fits `window`, and
  // everything's place in it.
  static BoardGeometry fit(WindowLayout layout, int panel_width, int panel_height, Size window);
};

}  // namespace qor::sim
