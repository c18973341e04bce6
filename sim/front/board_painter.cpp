/*
 * Draws the board around the panel, part by part, from a BoardGeometry and small state structs.
 * paint_board() fills the whole canvas, so it has to come before the others; the controls, the
 * status line and the console each refill their own area first and can then be repeated alone. In
 * the panel layout those three draw nothing and paint_board() leaves just the letterbox colour.
 * Text is decoded from UTF-8 and drawn with a right limit. The painter holds a reference to the
 * fonts, which must outlive it.
 */
#include "sim/front/board_painter.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qor::sim {
namespace {

// Colours are 0xRRGGBB. This one is also what the controls and the status line use to wipe their
// old contents.
constexpr std::uint32_t kBoardColor = 0x1E4A2E;  // solder mask
constexpr std::uint32_t kSilkscreen = 0xE8E8E0;
constexpr std::uint32_t kBezel = 0x0C0C0C;
constexpr std::uint32_t kLetterbox = 0x000000;  // around the panel alone in a larger window
constexpr std::uint32_t kKeyCap = 0xC8C8C8;
constexpr std::uint32_t kKeyCapHeld = 0x7A7A7A;
constexpr std::uint32_t kKeyEdge = 0x3A3A3A;
constexpr std::uint32_t kKeyText = 0x1A1A1A;
constexpr std::uint32_t kLedOff = 0x3A2A22;
constexpr std::uint32_t kBusyLit = 0xFFB000;   // amber
constexpr std::uint32_t kResetLit = 0xFF3030;  // red
constexpr std::uint32_t kSlotMetal = 0x9AA0A6;
constexpr std::uint32_t kSlotEmpty = 0x2A2A2A;
constexpr std::uint32_t kCardBody = 0x2050A0;
constexpr std::uint32_t kCardText = 0xFFFFFF;
constexpr std::uint32_t kDimText = 0x9A9A9A;
constexpr std::uint32_t kWarning = 0xFFB000;
constexpr std::uint32_t kConsoleBackground = 0x000000;
constexpr std::uint32_t kConsoleText = 0xC8C8C8;
constexpr std::uint32_t kConsoleTime = 0x7A7A7A;
constexpr std::uint32_t kConsoleNote = 0x60D0FF;
constexpr std::uint32_t kNoteBackground = 0x202830;
constexpr std::uint32_t kNoteEdge = 0x60D0FF;

// Layout units at scale 1.
constexpr int kBezelWidth = 3;
constexpr int kKeyEdgeWidth = 2;
// Two text rows of 16 with this inset above and below fill a key's 40 units exactly, and the inset
// keeps the text off the 2-unit edge.
constexpr int kKeyTextInset = 4;
constexpr int kHeldShift = 1;
constexpr int kLedLabelGap = 6;
constexpr int kSlotEdge = 3;
constexpr int kSlotTextInset = 6;
constexpr int kStatusWarningGap = 3;  // characters between the figures and the warning
// Has to equal the padding in the layout's code, which counts the console's lines and columns with
// it.
constexpr int kConsolePadding = 4;
constexpr int kNotePadding = 6;
constexpr int kConsoleTimeColumns = 14;  // "[%11.6f] "

// Counts each decoded code point as one half-width cell, not each byte: "mode" at scale 2 is 4 * 8
// * 2 = 64 pixels.
int text_width(const std::string& text, int scale) {
  return static_cast<int>(decode_utf8(text).size()) * BoardLayout::kCharWidth * scale;
}

// `text` in rows of at most `width` pixels at `scale`, broken between glyphs.
std::vector<std::u32string> wrap(const FontRenderer& fonts, const std::u32string& text, int width, int scale) {
  // Starting with one row means an empty text still yields a row, so an empty console line keeps
  // its place and its time.
  std::vector<std::u32string> rows(1);
  int used = 0;
  for (const char32_t code : text) {
    const int glyph = fonts.glyph(code).width * scale;
    // The test for an empty row lets a glyph wider than `width` stand alone instead of opening
    // blank rows before it. At scale 1 and width 40, 8-pixel glyphs break after the fifth.
    if (used + glyph > width && !rows.back().empty()) {
      rows.emplace_back();
      used = 0;
    }
    rows.back() += code;
    used += glyph;
  }
  return rows;
}

}  // namespace

// Takes the mode key as the top left corner and the reset button as the bottom, so it covers the
// column only while those two stay first and last in it. At scale 1 it is 136 x 264.
LayoutRect BoardPainter::controls_area(const BoardGeometry& g) {
  const int right = g.card_slot.x + g.card_slot.w;
  return {g.mode_key.x, g.mode_key.y, right - g.mode_key.x, g.reset_button.y + g.reset_button.h - g.mode_key.y};
}

void BoardPainter::label(Canvas& canvas, const std::string& text, int x, int y, int scale, std::uint32_t color,
                         int right) const {
  canvas.text(fonts_, decode_utf8(text), x, y, scale, color, right);
}

void BoardPainter::paint_board(Canvas& canvas, const BoardGeometry& g, const std::string& header) const {
  canvas.fill({0, 0, canvas.width(), canvas.height()}, g.layout == WindowLayout::kBoard ? kBoardColor : kLetterbox);
  if (g.layout == WindowLayout::kPanel) return;
  const int s = g.scale;
  label(canvas, header, g.header.x, g.header.y, s, kSilkscreen, g.header.x + g.header.w);
  const int bezel = kBezelWidth * s;
  // The rectangle grows by the bezel's width on each side to keep the frame off the panel's own
  // pixels.
  canvas.frame({g.panel.x - bezel, g.panel.y - bezel, g.panel.w + 2 * bezel, g.panel.h + 2 * bezel}, bezel, kBezel);
}

void BoardPainter::key(Canvas& canvas, const LayoutRect& rect, int s, const char* name, const char* role,
                       bool held) const {
  canvas.fill(rect, held ? kKeyCapHeld : kKeyCap);
  canvas.frame(rect, kKeyEdgeWidth * s, kKeyEdge);
  const int shift = held ? kHeldShift * s : 0;
  const int line = BoardLayout::kLineHeight * s;
  const int inset = kKeyTextInset * s;
  const int right = rect.x + rect.w - inset;
  for (const auto& [text, row] : {std::pair{std::string(name), 0}, std::pair{std::string(role), 1}}) {
    // Centres each row, but never starts it left of the inset when the text is too wide. "KEY1" on
    // a 136-unit key starts at (136 - 32) / 2 = 52; a held key moves its text one unit right and
    // down.
    const int x = rect.x + std::max(inset, (rect.w - text_width(text, s)) / 2) + shift;
    label(canvas, text, x, rect.y + inset + row * line + shift, s, kKeyText, right);
  }
}

void BoardPainter::led(Canvas& canvas, const LayoutRect& rect, int s, const char* name, bool lit,
                       std::uint32_t lit_color, int right) const {
  canvas.fill(rect, lit ? lit_color : kLedOff);
  // The text line is taller than the indicator, so this comes out negative: (12 - 16) / 2 puts the
  // label 2 units above the indicator's top, centred on it.
  const int y = rect.y + (rect.h - BoardLayout::kLineHeight * s) / 2;
  label(canvas, name, rect.x + rect.w + kLedLabelGap * s, y, s, kSilkscreen, right);
}

void BoardPainter::slot(Canvas& canvas, const BoardGeometry& g, const ControlsState& state) const {
  const int s = g.scale;
  const LayoutRect& r = g.card_slot;
  const int line = BoardLayout::kLineHeight * s;
  const int inset = kSlotTextInset * s;
  const int right = r.x + r.w - inset;
  canvas.fill(r, kSlotMetal);
  label(canvas, state.card_in ? "SD card: eject" : "SD card: insert", r.x + inset, r.y + kSlotEdge * s, s, kKeyText,
        right);
  const int edge = kSlotEdge * s;
  // What remains under the label line: 48 - 6 - 16 = 26 units high at scale 1, with the name
  // centred in it.
  const LayoutRect opening{r.x + edge, r.y + edge + line, r.w - 2 * edge, r.h - 2 * edge - line};
  canvas.fill(opening, state.card_in ? kCardBody : kSlotEmpty);
  std::string name = state.card_name;
  if (name.empty()) name = "no card";
  // A card taken out keeps its name, so the slot shows which image was there: "a.img" becomes
  // "a.img (out)". With no name at all it reads "no card".
  if (!state.card_in && !state.card_name.empty()) name += " (out)";
  label(canvas, name, r.x + inset, opening.y + (opening.h - line) / 2, s, state.card_in ? kCardText : kDimText, right);
}

void BoardPainter::paint_controls(Canvas& canvas, const BoardGeometry& g, const ControlsState& state) const {
  if (g.layout == WindowLayout::kPanel) return;
  const int s = g.scale;
  // The LED labels lie outside their indicators' rectangles, so the whole column is wiped rather
  // than each control.
  canvas.fill(controls_area(g), kBoardColor);
  key(canvas, g.mode_key, s, "KEY1", "mode", state.mode_key);
  key(canvas, g.step_key, s, "KEY2", "step", state.step_key);
  const int right = g.mode_key.x + g.mode_key.w;
  led(canvas, g.busy_led, s, "BUSY  PC6", state.busy, kBusyLit, right);
  led(canvas, g.reset_led, s, "RESET PB5", state.reset, kResetLit, right);
  slot(canvas, g, state);
  key(canvas, g.reset_button, s, "RESET", "whole board", state.reset_button);
}

void BoardPainter::paint_status(Canvas& canvas, const BoardGeometry& g, const StatusState& state) const {
  if (g.layout == WindowLayout::kPanel) return;
  const int s = g.scale;
  canvas.fill(g.status, kBoardColor);
  const int right = g.status.x + g.status.w;
  int x = canvas.text(fonts_, decode_utf8(state.text), g.status.x, g.status.y, s, kSilkscreen, right);
  if (state.warning.empty()) return;
  // Continues from the position canvas.text() returned, so the warning moves with the length of
  // the figures.
  x += kStatusWarningGap * BoardLayout::kCharWidth * s;
  label(canvas, state.warning, x, g.status.y, s, kWarning, right);
}

void BoardPainter::paint_console(Canvas& canvas, const BoardGeometry& g, const ConsoleTail& console,
                                 const std::string* input) const {
  if (g.layout == WindowLayout::kPanel) return;
  const int s = g.scale;
  canvas.fill(g.console, kConsoleBackground);
  const int left = g.console.x + kConsolePadding * s;
  const int right = g.console.x + g.console.w - kConsolePadding * s;
  const int text_left = left + kConsoleTimeColumns * BoardLayout::kCharWidth * s;
  // A long line wraps below its time; the pane shows the last rows that fit, from the newest line back.
  struct Row {
    // Points into console.lines(), so it holds only while the console is left unchanged, as it is
    // during this call.
    const ConsoleTail::Line* line;
    std::u32string text;
    bool first;
    bool last;
  };
  std::vector<Row> rows;
  const auto& lines = console.lines();
  // The line being typed takes one row: 9 console lines leave 8 for the log. The max() keeps a
  // count of 0 from wrapping round to a huge unsigned number.
  const auto wanted = static_cast<std::size_t>(std::max(g.console_lines - (input != nullptr ? 1 : 0), 0));
  for (auto line = lines.rbegin(); line != lines.rend() && rows.size() < wanted; ++line) {
    std::vector<std::u32string> parts = wrap(fonts_, decode_utf8(line->text), right - text_left, s);
    // Takes a line's rows from its end. If 3 rows meet 2 free places, the last two are kept and
    // the first is dropped, and the time goes with it.
    for (std::size_t i = parts.size(); i-- > 0 && rows.size() < wanted;) {
      rows.push_back(Row{&*line, std::move(parts[i]), i == 0, i + 1 == parts.size()});
    }
  }
  int y = g.console.y + kConsolePadding * s;
  // The rows were gathered newest first, so walking them backwards puts the oldest at the top.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    const ConsoleTail::Line& line = *row->line;
    if (row->first) {
      char time[32];
      std::snprintf(time, sizeof time, "[%11.6f] ", to_seconds(line.time));
      canvas.text(fonts_, decode_utf8(time), left, y, s, kConsoleTime, right);
    }
    const int x =
        canvas.text(fonts_, row->text, text_left, y, s, line.from_simulator ? kConsoleNote : kConsoleText, right);
    // The mark for a cut line goes on its last row, right where the text ended.
    if (row->last && line.cut) label(canvas, "…", x, y, s, kConsoleTime, right);
    y += BoardLayout::kLineHeight * s;
  }
  if (input != nullptr) {
    // The end of a long line stays in sight.
    std::u32string text = decode_utf8(*input + "_");
    const auto room = static_cast<std::size_t>(std::max(1, (right - text_left) / (BoardLayout::kCharWidth * s)));
    // Keeps the tail, including the "_" that marks the typing position: with room for 33
    // characters, a text of 41 loses its first 8.
    if (text.size() > room) text = text.substr(text.size() - room);
    canvas.text(fonts_, decode_utf8("UART>"), left, y, s, kConsoleNote, text_left);
    canvas.text(fonts_, text, text_left, y, s, kConsoleText, right);
  }
}

// Must use the same padding and line height as paint_note(). Two lines, the longer of 10
// characters, need 80 + 12 = 92 by 32 + 12 = 44 at scale 1.
Size BoardPainter::note_size(const std::vector<std::string>& lines, int scale) {
  int widest = 0;
  for (const std::string& line : lines) widest = std::max(widest, text_width(line, scale));
  const int pad = kNotePadding * scale;
  return {widest + 2 * pad, static_cast<int>(lines.size()) * BoardLayout::kLineHeight * scale + 2 * pad};
}

void BoardPainter::paint_note(Canvas& canvas, const std::vector<std::string>& lines, int scale) const {
  canvas.fill({0, 0, canvas.width(), canvas.height()}, kNoteBackground);
  canvas.frame({0, 0, canvas.width(), canvas.height()}, scale, kNoteEdge);
  const int pad = kNotePadding * scale;
  int y = pad;
  for (const std::string& line : lines) {
    label(canvas, line, pad, y, scale, kSilkscreen, canvas.width() - pad);
    y += BoardLayout::kLineHeight * scale;
  }
}

}  // namespace qor::sim
