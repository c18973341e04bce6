#pragma once
// Draws the board around the panel into the window's canvas: the board's name,
// KEY1 and KEY2 as buttons, the busy and reset indicators, the card slot, the
// status line and the console pane. Each part is drawn on its own, so the
// window redraws (and uploads) only the parts that changed.

#include <string>
#include <vector>

#include "sim/devices/display_module/font_renderer.h"
#include "sim/front/board_layout.h"
#include "sim/front/canvas.h"
#include "sim/front/console_tail.h"

namespace qor::sim {

// What the controls show.
struct ControlsState {
  bool mode_key = false;  // held (by the mouse or the keyboard)
  bool step_key = false;
  bool busy = false;   // the busy line PC6 was low since the last frame
  bool reset = false;  // the display reset line PB5 was low since the last frame
  bool card_in = false;
  std::string card_name;      // the image in the slot, or the one taken out; empty: none
  bool reset_button = false;  // held by the mouse
  bool operator==(const ControlsState&) const = default;
};

struct StatusState {
  std::string text;     // virtual time and speed
  std::string warning;  // "halted", "cannot keep up" or empty
  bool operator==(const StatusState&) const = default;
};

class BoardPainter {
 public:
  explicit BoardPainter(const FontRenderer& fonts) : fonts_(fonts) {}

  // The board without its changing parts: background, header, the panel's bezel, labels.
  void paint_board(Canvas& canvas, const BoardGeometry& g, const std::string& header) const;
  void paint_controls(Canvas& canvas, const BoardGeometry& g, const ControlsState& state) const;
  void paint_status(Canvas& canvas, const BoardGeometry& g, const StatusState& state) const;
  // `input`: the UART line being typed, shown as the pane's last row; null when closed.
  void paint_console(Canvas& canvas, const BoardGeometry& g, const ConsoleTail& console,
                     const std::string* input = nullptr) const;

  // Lines of text on a dark box with a frame (the help, the finger's coordinates),
  // filling `canvas`, which note_size() measured for them.
  void paint_note(Canvas& canvas, const std::vector<std::string>& lines, int scale) const;
  static Size note_size(const std::vector<std::string>& lines, int scale);

  // The area paint_controls draws into (the column beside the panel).
  static LayoutRect controls_area(const BoardGeometry& g);

 private:
  void label(Canvas& canvas, const std::string& text, int x, int y, int scale, std::uint32_t color, int right) const;
  void key(Canvas& canvas, const LayoutRect& rect, int scale, const char* name, const char* role, bool held) const;
  void led(Canvas& canvas, const LayoutRect& rect, int scale, const char* name, bool lit, std::uint32_t lit_color,
           int right) const;
  void slot(Canvas& canvas, const BoardGeometry& g, const ControlsState& state) const;

  const FontRenderer& fonts_;
};

}  // namespace qor::sim
