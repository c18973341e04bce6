/*
 * Emulates the controller of a display panel: command bytes with their parameters go in, and
 * pixels in frame_, reply bytes and a busy time or an error text come out. One table holds the
 * length, reply and function of the built-in commands, and handlers registered from outside take
 * precedence over it. Drawing and streamed pixels use logical coordinates, which map_rotation
 * turns into steps through the unrotated frame. Font, window and rotation settings persist between
 * commands until changed or reset. Changes collect in a single dirty rectangle in panel
 * coordinates, which take_dirty hands over and clears.
 */
#include "sim/devices/display_module/command_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qor::sim {
namespace {

// Command codes.
constexpr std::uint8_t kCmdVersion = 0x01;  // a read; sent without reading, the controller-clock start
constexpr std::uint8_t kCmdIc = 0x02;
constexpr std::uint8_t kCmdSelfTest = 0x12;
constexpr std::uint8_t kCmdBacklight = 0x20;
constexpr std::uint8_t kCmdSetX = 0x2A;
constexpr std::uint8_t kCmdSetY = 0x2B;
constexpr std::uint8_t kCmdSoftReset = 0x5A;
constexpr std::uint8_t kCmdFontProperty = 0x75;
constexpr std::uint8_t kCmdFont16 = 0x81;
constexpr std::uint8_t kCmdFont24 = 0x82;
constexpr std::uint8_t kCmdFont32 = 0x83;
constexpr std::uint8_t kCmdTouchStatus = 0xA1;
constexpr std::uint8_t kCmdTouchPoint = 0xA2;
constexpr std::uint8_t kCmdTouchDone = 0xA3;
constexpr std::uint8_t kCmdPictureMode = 0xAC;
constexpr std::uint8_t kCmdRotation = 0xAD;
constexpr std::uint8_t kCmdPointLine = 0xB0;
constexpr std::uint8_t kCmdCircle = 0xB1;
constexpr std::uint8_t kCmdRectangles = 0xB2;
// Controller clock set-up of the panel's timing controller: accepted, no effect here.
constexpr std::uint8_t kCmdPllSetting = 0xE2;
constexpr std::uint8_t kCmdPllStart = 0xE0;
constexpr std::uint8_t kCmdPllLock = 0xE3;

// Display mode bit of 0x75: glyph background left as it is.
constexpr std::uint8_t kModeTransparent = 0x10;
constexpr std::uint8_t kSoftResetKey = 0x01;

// How long the controller is busy after a command that takes work.
constexpr Ticks kBusyFontSetting = from_us(2);
constexpr Ticks kBusyTextBase = from_us(5);
constexpr Ticks kBusyPerGlyph = from_us(3);
constexpr Ticks kBusyDrawBase = from_us(3);
constexpr Ticks kBusyPer100Pixels = from_us(1);
constexpr Ticks kBusySelfTest = from_us(500);
constexpr Ticks kBusySoftReset = from_ms(5);
constexpr Ticks kBusyRotation = from_us(50);

// Parameters arrive high byte first: 0x01 0x2C is 300.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

// The division drops a started hundred: 99 pixels cost the base of 3 us alone, 250 pixels cost 3 +
// 2 = 5 us.
Ticks pixel_cost(std::uint64_t pixels) { return kBusyDrawBase + kBusyPer100Pixels * (pixels / 100); }

// Copies exactly kMaxReply characters, without a terminating zero. It is evaluated at compile time
// for the table, so a shorter name read past its end would not compile.
constexpr CommandEngine::Reply controller_name_reply() {
  CommandEngine::Reply reply;
  for (std::size_t i = 0; i < CommandEngine::kMaxReply; ++i) {
    reply.bytes[i] = static_cast<std::uint8_t>(CommandEngine::kControllerName[i]);
  }
  reply.length = CommandEngine::kMaxReply;
  return reply;
}

// Where logical (x, y) lands on the panel in each rotation code (0 to 3: 0, 90, 180, 270 degrees).
constexpr std::ptrdiff_t panel_index(std::uint8_t rotation, std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width,
                                     std::ptrdiff_t height) {
  // On a panel 4 wide and 3 high, code 1 puts logical (0, 0) at index 3, the top right corner, and
  // logical (1, 0) at index 7, one panel row below it.
  switch (rotation & 3) {
    case 1:
      return x * width + (width - 1 - y);
    case 2:
      return (height - 1 - y) * width + (width - 1 - x);
    case 3:
      return (height - 1 - x) * width + y;
    default:
      return y * width + x;
  }
}

}  // namespace

// The command set. Reads sent as writes are accepted: the first is also the
// controller-clock start of the set-up sequence. The touch reads are served by
// the module's touch read-out when it has one (set_read_handler); else they
// read as no touch.
constexpr CommandEngine::Command CommandEngine::kCommands[] = {
    {kCmdVersion, 0, {{kVersion}, 1}, &CommandEngine::accept},
    {kCmdIc, 0, controller_name_reply(), &CommandEngine::accept},
    {kCmdSelfTest, 1, {}, &CommandEngine::set_self_test},
    {kCmdBacklight, 1, {}, &CommandEngine::set_backlight},
    {kCmdSetX, 4, {}, &CommandEngine::set_columns},
    {kCmdSetY, 4, {}, &CommandEngine::set_rows},
    {kCmdSoftReset, 1, {}, &CommandEngine::soft_reset},
    {kCmdFontProperty, 9, {}, &CommandEngine::set_font_property},
    // Text: 4 bytes of position and any text.
    {kCmdFont16, kAnyLength, {}, &CommandEngine::text<16>},
    {kCmdFont24, kAnyLength, {}, &CommandEngine::text<24>},
    {kCmdFont32, kAnyLength, {}, &CommandEngine::text<32>},
    {kCmdTouchStatus, kAnyLength, {{0}, 1}, nullptr},  // 0: no touch point ready
    {kCmdTouchPoint, kAnyLength, {{0, 0, 0, 0}, 4}, nullptr},
    {kCmdTouchDone, 1, {}, &CommandEngine::accept},
    {kCmdPictureMode, 1, {}, &CommandEngine::accept},
    {kCmdRotation, 1, {}, &CommandEngine::set_rotation},
    {kCmdPointLine, 11, {}, &CommandEngine::point_line},
    {kCmdCircle, 8, {}, &CommandEngine::circle},
    {kCmdRectangles, 10, {}, &CommandEngine::rectangles},
    {kCmdPllSetting, 3, {}, &CommandEngine::accept},
    {kCmdPllStart, 1, {}, &CommandEngine::accept},
    {kCmdPllLock, 1, {}, &CommandEngine::accept},
};

// Maps a code straight to its row in kCommands, built at compile time. With a code listed twice
// the later row would win, and row numbers must stay below kNoCommand to be told from a missing
// entry.
constexpr std::array<std::uint8_t, 256> CommandEngine::kCommandRows = [] {
  std::array<std::uint8_t, 256> rows{};
  rows.fill(kNoCommand);
  for (std::size_t row = 0; row < std::size(kCommands); ++row)
    rows[kCommands[row].code] = static_cast<std::uint8_t>(row);
  return rows;
}();

const CommandEngine::Command* CommandEngine::find_command(std::uint8_t code) {
  const std::uint8_t row = kCommandRows[code];
  return row == kNoCommand ? nullptr : &kCommands[row];
}

// Keeps one handler for a command: setting it again replaces the earlier one instead of adding a
// second that find_handler would never reach.
template <typename Handler>
void CommandEngine::set_handler(Handlers<Handler>& handlers, std::uint8_t command, Handler handler) {
  for (auto& [code, existing] : handlers) {
    if (code == command) {
      existing = std::move(handler);
      return;
    }
  }
  handlers.emplace_back(command, std::move(handler));
}

template <typename Handler>
const Handler* CommandEngine::find_handler(const Handlers<Handler>& handlers, std::uint8_t command) {
  for (const auto& [code, handler] : handlers) {
    if (code == command) return &handler;
  }
  return nullptr;
}

// The template's body is in this source file, so the two handler types are instantiated here for
// callers elsewhere to link against.
template void CommandEngine::set_handler(Handlers<ReadHandler>&, std::uint8_t, ReadHandler);
template void CommandEngine::set_handler(Handlers<WriteHandler>&, std::uint8_t, WriteHandler);

CommandEngine::CommandEngine(int width, int height)
    : width_(width), height_(height), frame_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
  reset();
}

// Changes the panel size. The picture and the drawing settings are lost, while the registered
// handlers stay, as reset does not touch them.
void CommandEngine::resize(int width, int height) {
  width_ = width;
  height_ = height;
  frame_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  reset();
}

// One list serves both saving and restoring. The origin and steps are listed along with the
// rotation, so map_rotation need not run after a restore. The dirty rectangle is not listed, hence
// the whole panel is marked instead.
void CommandEngine::list_state(StateList& list) {
  list("width", width_)("height", height_)("frame", frame_);
  list("window_x0", window_x0_)("window_y0", window_y0_)("window_x1", window_x1_)("window_y1", window_y1_);
  list("char_spacing", char_spacing_)("line_spacing", line_spacing_)("display_mode", display_mode_);
  list("text_color", text_color_)("background_color", background_color_)("self_test", self_test_);
  list("backlight", backlight_)("rotation", rotation_)("logical_width", logical_width_);
  list("logical_height", logical_height_)("origin", origin_)("step_x", step_x_)("step_y", step_y_);
  list("stream_x", stream_x_)("stream_y", stream_y_)("stream_window_open", stream_window_open_);
  list("stream_row_width", stream_row_width_)("stream_at", stream_at_)("stream_pixels", stream_pixels_);
  list("stream_dropped", stream_dropped_)("stream_hash", stream_hash_);
  if (list.restoring()) mark_all_dirty();
}

// Works out the constants of index = origin_ + x * step_x_ + y * step_y_, so a pixel needs no
// switch on the rotation. On a 4 by 3 panel with code 1 they are 3, 4 and -1: logical x runs down
// the panel and y runs to the left. Must run after each change of rotation_, width_ or height_.
void CommandEngine::map_rotation() {
  const bool turned = (rotation_ & 1) != 0;
  logical_width_ = static_cast<unsigned>(turned ? height_ : width_);
  logical_height_ = static_cast<unsigned>(turned ? width_ : height_);
  origin_ = panel_index(rotation_, 0, 0, width_, height_);
  step_x_ = panel_index(rotation_, 1, 0, width_, height_) - origin_;
  step_y_ = panel_index(rotation_, 0, 1, width_, height_) - origin_;
}

void CommandEngine::reset() {
  std::fill(frame_.begin(), frame_.end(), 0);
  window_x0_ = 0;
  window_y0_ = 0;
  window_x1_ = width_ - 1;
  window_y1_ = height_ - 1;
  char_spacing_ = 0;
  line_spacing_ = 0;
  display_mode_ = 0;
  text_color_ = 0xFFFF;
  background_color_ = 0x0000;
  self_test_ = false;
  backlight_ = kBacklightFull;
  rotation_ = 0;
  // Needs the rotation and size set above. The stream is closed below, and its row values stay
  // stale until open_stream sets them.
  map_rotation();
  stream_x_ = 0;
  stream_y_ = 0;
  stream_window_open_ = false;
  mark_all_dirty();
}

// Judged by the table's reply alone, so a command does not become a read, or stop being one, when
// a handler is set.
bool CommandEngine::is_read(std::uint8_t command) const {
  const Command* row = find_command(command);
  return row != nullptr && row->reply.length != 0;
}

CommandEngine::Reply CommandEngine::reply(std::uint8_t command) {
  Reply reply;
  if (const ReadHandler* handler = find_handler(read_handlers_, command)) {
    // The handler returns how many bytes it has for the reply; a larger count is cut to the buffer
    // so that readers of the reply stay inside it.
    reply.length = std::min((*handler)(reply.bytes), reply.bytes.size());
    return reply;
  }
  if (const Command* row = find_command(command)) reply = row->reply;
  return reply;
}

// Starts a pixel stream at the window's first corner with fresh counters and hash. A window whose
// end lies before its start leaves the stream closed, and nothing is marked dirty.
void CommandEngine::open_stream() {
  stream_x_ = window_x0_;
  stream_y_ = window_y0_;
  stream_pixels_ = 0;
  stream_dropped_ = 0;
  stream_hash_ = kFnvOffset;
  stream_window_open_ = window_x0_ <= window_x1_ && window_y0_ <= window_y1_;
  if (!stream_window_open_) return;
  mark_stream_dirty();
  start_stream_row();
}

void CommandEngine::start_stream_row() {
  // A row below the logical picture gets a width of 0, because none of its columns has a place in
  // frame_; stream_at_ is then no valid index.
  stream_row_width_ = static_cast<unsigned>(stream_y_) < logical_height_ ? logical_width_ : 0;
  stream_at_ = origin_ + stream_x_ * step_x_ + stream_y_ * step_y_;
}

// After the window's last row the stream goes on at its first, so surplus pixels overwrite the
// picture from the top.
void CommandEngine::next_stream_row() {
  stream_x_ = window_x0_;
  if (++stream_y_ > window_y1_) stream_y_ = window_y0_;
  start_stream_row();
  // take_dirty may have emptied the rectangle in the middle of a stream. Without marking the
  // window again, the rows still to come would go unnoticed.
  if (dirty_.empty()) mark_stream_dirty();
}

// The window is in logical coordinates, which match the panel's only without rotation; in the
// other cases the whole panel is marked rather than the window converted.
void CommandEngine::mark_stream_dirty() {
  if (rotation_ == 0) {
    mark_dirty(window_x0_, window_y0_, window_x1_, window_y1_);
  } else {
    mark_all_dirty();
  }
}

PanelRect CommandEngine::take_dirty() {
  const PanelRect taken = dirty_;
  dirty_ = PanelRect{};
  return taken;
}

// Takes panel coordinates with both corners included and clips them. Only one bounding box is
// kept, so (0, 0)-(9, 9) joined with (20, 5)-(29, 6) becomes (0, 0)-(29, 9), including untouched
// pixels between them. A box that is empty after clipping changes nothing.
void CommandEngine::mark_dirty(int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width_ - 1);
  y1 = std::min(y1, height_ - 1);
  if (x1 < x0 || y1 < y0) return;
  if (dirty_.empty()) {
    dirty_ = PanelRect{x0, y0, x1, y1};
    return;
  }
  dirty_.x0 = std::min(dirty_.x0, x0);
  dirty_.y0 = std::min(dirty_.y0, y0);
  dirty_.x1 = std::max(dirty_.x1, x1);
  dirty_.y1 = std::max(dirty_.y1, y1);
}

// Checks the length before anything else, so handlers and built-in functions for commands of fixed
// length can read their parameters without checking again. A command missing from the table has no
// length check, and its handler must do its own.
CommandResult CommandEngine::execute(std::uint8_t command, const std::uint8_t* data, std::size_t length) {
  const Command* row = find_command(command);
  if (row != nullptr && row->parameters != kAnyLength && row->parameters != length) {
    return {0, "command " + hex2(command) + " takes " + std::to_string(row->parameters) + " parameter bytes, got " +
                   std::to_string(length)};
  }
  if (const WriteHandler* handler = find_handler(write_handlers_, command)) {
    (*handler)(data, length);
    return {};
  }
  // A row without a function, such as the touch reads, can be written only once a write handler is
  // set.
  if (row == nullptr || row->run == nullptr) return {0, "unknown command " + hex2(command)};
  return (this->*row->run)(data, length);
}

CommandResult CommandEngine::accept(const std::uint8_t*, std::size_t) { return {}; }

CommandResult CommandEngine::set_self_test(const std::uint8_t* data, std::size_t) {
  if (data[0] > 1) return {0, "self-test state " + hex2(data[0]) + " (0 or 1)"};
  // Compares with the old state before it is overwritten, so that repeating the same state causes
  // no redraw.
  if (self_test_ != (data[0] == 1)) mark_all_dirty();
  self_test_ = data[0] == 1;
  return {kBusySelfTest, ""};
}

CommandResult CommandEngine::set_backlight(const std::uint8_t* data, std::size_t) {
  // Levels above full are cut to full rather than refused. No pixel in frame_ changes, but the
  // whole panel is marked because the level concerns all of it.
  backlight_ = std::min<std::uint8_t>(data[0], kBacklightFull);
  mark_all_dirty();
  return {};
}

// Start and end column, both inclusive: 00 00 01 DF selects 0 to 479. The order is not checked
// here; open_stream refuses a reversed window.
CommandResult CommandEngine::set_columns(const std::uint8_t* data, std::size_t) {
  window_x0_ = be16(data);
  window_x1_ = be16(data + 2);
  return {};
}

CommandResult CommandEngine::set_rows(const std::uint8_t* data, std::size_t) {
  window_y0_ = be16(data);
  window_y1_ = be16(data + 2);
  return {};
}

CommandResult CommandEngine::soft_reset(const std::uint8_t* data, std::size_t) {
  // A wrong key leaves the picture and all settings as they were.
  if (data[0] != kSoftResetKey) return {0, "soft reset key " + hex2(data[0]) + " (0x01)"};
  reset();
  return {kBusySoftReset, ""};
}

// Layout: character spacing in bytes 0-1, line spacing in 2-3, mode in 4, text colour in 5-6 and
// background in 7-8. The text commands of all three sizes share these settings.
CommandResult CommandEngine::set_font_property(const std::uint8_t* data, std::size_t) {
  char_spacing_ = be16(data);
  line_spacing_ = be16(data + 2);
  display_mode_ = data[4];
  text_color_ = be16(data + 5);
  background_color_ = be16(data + 7);
  return {kBusyFontSetting, ""};
}

// Affects later drawing only: pixels already in frame_ are not turned, and the window keeps its
// numbers even though width and height may have swapped.
CommandResult CommandEngine::set_rotation(const std::uint8_t* data, std::size_t) {
  if (data[0] > 3) return {0, "rotation code " + hex2(data[0]) + " (0 to 3)"};
  rotation_ = data[0];
  map_rotation();
  return {kBusyRotation, ""};
}

CommandResult CommandEngine::point_line(const std::uint8_t* data, std::size_t) {
  // The line width is the single byte 8, so the colour starts at the odd offset 9.
  return {draw_line(be16(data), be16(data + 2), be16(data + 4), be16(data + 6), data[8], be16(data + 9)), ""};
}

CommandResult CommandEngine::circle(const std::uint8_t* data, std::size_t) {
  return {draw_circle(be16(data), be16(data + 2), be16(data + 4), be16(data + 6)), ""};
}

CommandResult CommandEngine::rectangles(const std::uint8_t* data, std::size_t) {
  return {draw_rectangle(be16(data), be16(data + 2), be16(data + 4), be16(data + 6), be16(data + 8)), ""};
}

// Draws text from a logical start position, scaling each 16-row glyph to font_px by repeating rows
// and columns. Lines break at '\n' and at the right edge, and both return to the starting column,
// not to column 0.
CommandResult CommandEngine::draw_text(int font_px, const std::uint8_t* data, std::size_t length) {
  // The table accepts any length for text, so the position bytes have to be checked here. Exactly
  // 4 bytes is valid and draws nothing.
  if (length < 4) return {0, "text command takes at least 4 position bytes, got " + std::to_string(length)};
  const int start_x = be16(data);
  int x = start_x;
  int y = be16(data + 2);
  const bool transparent = (display_mode_ & kModeTransparent) != 0;
  fonts_.decode_gbk(data + 4, length - 4, text_);
  // Starts as an inverted box: if no glyph is drawn, right and bottom stay -1 and mark_dirty drops
  // it.
  int left = logical_width(), top = logical_height(), right = -1, bottom = -1;
  for (char32_t code : text_) {
    if (code == '\n') {
      x = start_x;
      y += font_px + line_spacing_;
      continue;
    }
    if (code == '\r') continue;
    const Glyph& glyph = fonts_.glyph(code);
    const int cell_width = glyph.width * font_px / 16;
    // The test on start_x keeps a glyph that is too wide even for a fresh line from wrapping
    // again; it is drawn there and runs over the edge.
    if (x + cell_width > logical_width() && x > start_x) {
      x = start_x;
      y += font_px + line_spacing_;
    }
    // y never decreases, so no later character can be visible either.
    if (y >= logical_height()) break;
    for (int dy = 0; dy < font_px; ++dy) {
      // At 24 pixels, dy 0 to 5 reads glyph rows 0, 0, 1, 2, 2, 3, so every second source row is
      // doubled.
      const std::uint16_t row = glyph.rows[static_cast<std::size_t>(dy * 16 / font_px)];
      for (int dx = 0; dx < cell_width; ++dx) {
        const bool on = (row >> (15 - dx * 16 / font_px)) & 1u;
        if (on) {
          put(x + dx, y + dy, text_color_);
        } else if (!transparent) {
          put(x + dx, y + dy, background_color_);
        }
      }
    }
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x + cell_width - 1);
    bottom = std::max(bottom, y + font_px - 1);
    // The spacing lies outside the cell, so those columns keep their old pixels even when the
    // background is painted.
    x += cell_width + char_spacing_;
  }
  if (rotation_ == 0) {
    mark_dirty(left, top, right, bottom);
  } else {
    mark_all_dirty();
  }
  // Counts every decoded character, including line breaks and those cut off below the picture.
  return {kBusyTextBase + kBusyPerGlyph * text_.size(), ""};
}

// Paints a square of line_width pixels around a point. An even width reaches one pixel further
// right and down: width 4 at x = 10 covers 9 to 12.
void CommandEngine::brush(int x, int y, int line_width, std::uint16_t color) {
  if (line_width <= 1) {
    put(x, y, color);
    return;
  }
  // Only the part of the square on the panel is visited: a wide brush along a
  // line that runs far outside the panel costs no more than the panel.
  const int before = (line_width - 1) / 2;
  const int left = std::max(x - before, 0);
  const int right = std::min(x - before + line_width - 1, logical_width() - 1);
  const int top = std::max(y - before, 0);
  const int bottom = std::min(y - before + line_width - 1, logical_height() - 1);
  for (int py = top; py <= bottom; ++py) {
    for (int px = left; px <= right; ++px) put(px, py, color);
  }
}

Ticks CommandEngine::draw_line(int x0, int y0, int x1, int y1, int line_width, std::uint16_t color) {
  // Bresenham; a start equal to the end is a point.
  const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  std::uint64_t pixels = 0;
  for (int x = x0, y = y0;;) {
    brush(x, y, line_width, color);
    ++pixels;
    if (x == x1 && y == y1) break;
    // Both tests use this one value, taken before err changes, so a step can move in x and y
    // together. From (0, 0) to (3, 1) the points are (0, 0), (1, 0), (2, 1) and (3, 1).
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
  // Width 0 draws like width 1. As a margin this is at least as far as the brush reaches on either
  // side.
  const int grow = std::max(line_width, 1);
  mark_dirty(std::min(x0, x1) - grow, std::min(y0, y1) - grow, std::max(x0, x1) + grow, std::max(y0, y1) + grow);
  if (rotation_ != 0) mark_all_dirty();
  // Charges the full square for each point, overlaps and parts off the panel included: 100 points
  // at width 5 count as 2500 pixels, 28 us.
  return pixel_cost(pixels * static_cast<std::uint64_t>(grow) * static_cast<std::uint64_t>(grow));
}

Ticks CommandEngine::draw_circle(int cx, int cy, int r, std::uint16_t color) {
  // Midpoint circle, one pixel wide; radius 0 is the centre point.
  int x = r, y = 0, err = 1 - r;
  std::uint64_t pixels = 0;
  while (x >= y) {
    const int points[8][2] = {{cx + x, cy + y}, {cx + y, cy + x}, {cx - y, cy + x}, {cx - x, cy + y},
                              {cx - x, cy - y}, {cx - y, cy - x}, {cx + y, cy - x}, {cx + x, cy - y}};
    // Mirrors one computed point into all eight octants. Near an edge some of them lie off the
    // picture or are negative, which put has to tolerate.
    for (const auto& p : points) put(p[0], p[1], color);
    pixels += 8;
    ++y;
    // err tells whether the next point still lies inside the circle; if not, x moves in by one.
    // Radius 2 takes two rounds, with (2, 0) and (2, 1), and counts 16 pixels although some
    // coincide.
    if (err < 0) {
      err += 2 * y + 1;
    } else {
      --x;
      err += 2 * (y - x) + 1;
    }
  }
  mark_dirty(cx - r, cy - r, cx + r, cy + r);
  if (rotation_ != 0) mark_all_dirty();
  return pixel_cost(pixels);
}

// Accepts the corners in any order. Equal corners give a single point.
Ticks CommandEngine::draw_rectangle(int x0, int y0, int x1, int y1, std::uint16_t color) {
  // The outline of the rectangle with corners (x0, y0) and (x1, y1), one pixel wide.
  const int left = std::min(x0, x1), right = std::max(x0, x1);
  const int top = std::min(y0, y1), bottom = std::max(y0, y1);
  for (int x = left; x <= right; ++x) {
    put(x, top, color);
    put(x, bottom, color);
  }
  for (int y = top; y <= bottom; ++y) {
    put(left, y, color);
    put(right, y, color);
  }
  mark_dirty(left, top, right, bottom);
  if (rotation_ != 0) mark_all_dirty();
  // Twice the sum of width and height, with the corner pixels counted twice as they are drawn: 10
  // by 5 gives 30.
  return pixel_cost(2u * static_cast<std::uint64_t>(right - left + bottom - top + 2));
}

}  // namespace qor::sim
