#pragma once
// The display module's controller: the command set executed on a frame buffer
// of the panel's size. It knows nothing of the link; the module's link decoders
// hand it whole commands, pixels of an open stream and read requests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/state_list.h"
#include "sim/devices/display_module/font_renderer.h"
#include "sim/devices/display_module/panel_view.h"

namespace qor::sim {

// What a command did: how long the controller stays busy after it, and a
// protocol error (empty when none).
struct CommandResult {
  Ticks busy = 0;
  std::string error;
};

class CommandEngine {
 public:
  static constexpr std::uint8_t kVersion = 0x10;  // 1.0
  static constexpr char kControllerName[9] = "QORDM800";
  static constexpr std::uint8_t kBacklightFull = 100;
  // The command that opens the pixel stream; its pixels come through pixel(), not execute().
  static constexpr std::uint8_t kCmdWram = 0x2C;
  // The longest reply: the controller name.
  static constexpr std::size_t kMaxReply = sizeof kControllerName - 1;

  // The reply bytes of a read command.
  struct Reply {
    std::array<std::uint8_t, kMaxReply> bytes{};
    std::size_t length = 0;
  };

  // Reply to a read command (writes it into `out`, returns its length), and a
  // command handled outside the controller (the resistive-touch read-out:
  // reads 0xA1, 0xA2 and the write 0xA3).
  using ReadHandler = std::function<std::size_t(std::span<std::uint8_t> out)>;
  using WriteHandler = std::function<void(const std::uint8_t* data, std::size_t length)>;

  CommandEngine(int width, int height);

  // Power-up or reset: black frame buffer, default settings.
  void reset();
  // A panel of another size (then reset).
  void resize(int width, int height);

  // A write command with its parameter bytes.
  CommandResult execute(std::uint8_t command, const std::uint8_t* data, std::size_t length);
  // True if `command` is answered with reply bytes.
  bool is_read(std::uint8_t command) const;
  // The reply bytes of a read command.
  Reply reply(std::uint8_t command);

  // Pixel stream into the window (kCmdWram).
  void open_stream();
  void pixel(std::uint16_t color) {
    ++stream_pixels_;
    stream_hash_ = (stream_hash_ ^ (color & 0xFFu)) * kFnvPrime;
    stream_hash_ = (stream_hash_ ^ (color >> 8)) * kFnvPrime;
    // The stream only moves inside its window, so an empty window drops every pixel.
    if (!stream_window_open_) {
      ++stream_dropped_;
      return;
    }
    if (static_cast<unsigned>(stream_x_) < stream_row_width_) frame_[static_cast<std::size_t>(stream_at_)] = color;
    stream_at_ += step_x_;
    // The rare work last, as calls that end the function.
    if (++stream_x_ > window_x1_) return next_stream_row();
    // A viewer that took the changed area mid-stream must hear of the pixels after it.
    if (dirty_.empty()) mark_stream_dirty();
  }
  std::uint64_t stream_pixels() const { return stream_pixels_; }
  std::uint32_t stream_hash() const { return stream_hash_; }
  // Pixels that found an empty window.
  std::uint64_t stream_dropped() const { return stream_dropped_; }
  PanelRect window() const { return PanelRect{window_x0_, window_y0_, window_x1_, window_y1_}; }

  // Hooks for commands served by another part of the module.
  void set_read_handler(std::uint8_t command, ReadHandler handler) {
    set_handler(read_handlers_, command, std::move(handler));
  }
  void set_write_handler(std::uint8_t command, WriteHandler handler) {
    set_handler(write_handlers_, command, std::move(handler));
  }

  // State, for the panel view and tests.
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::uint16_t>& frame_buffer() const { return frame_; }
  bool self_test() const { return self_test_; }
  std::uint8_t backlight() const { return backlight_; }
  std::uint8_t rotation() const { return rotation_; }
  PanelRect take_dirty();
  void mark_all_dirty() { dirty_ = PanelRect{0, 0, width_ - 1, height_ - 1}; }

  // The frame buffer, the settings and the open stream. What a viewer has not
  // yet redrawn is the viewer's: a restored panel is drawn anew whole.
  void list_state(StateList& list);

 private:
  static constexpr std::uint32_t kFnvOffset = 2166136261u;
  static constexpr std::uint32_t kFnvPrime = 16777619u;

  // Commands served elsewhere: a few at most, so a short list.
  template <typename Handler>
  using Handlers = std::vector<std::pair<std::uint8_t, Handler>>;
  template <typename Handler>
  static void set_handler(Handlers<Handler>& handlers, std::uint8_t command, Handler handler);
  template <typename Handler>
  static const Handler* find_handler(const Handlers<Handler>& handlers, std::uint8_t command);

  // Logical size: rotated by 90 or 270 degrees, the panel is addressed height x width.
  int logical_width() const { return static_cast<int>(logical_width_); }
  int logical_height() const { return static_cast<int>(logical_height_); }
  // The rotation is linear: logical (x, y) is frame index origin + x * step_x + y * step_y.
  void map_rotation();
  void put(int x, int y, std::uint16_t color) {
    if (static_cast<unsigned>(x) >= logical_width_ || static_cast<unsigned>(y) >= logical_height_) return;
    frame_[static_cast<std::size_t>(origin_ + x * step_x_ + y * step_y_)] = color;
  }
  void mark_dirty(int x0, int y0, int x1, int y1);
  // The open stream's window, as the rotation maps it onto the panel.
  void mark_stream_dirty();
  // Where the stream's row starts in the frame, and how much of it is on the panel.
  void start_stream_row();
  // The stream's next row (the first after the last), and the changed area if a viewer took it.
  void next_stream_row();

  // A row of the command set: its code, the parameter bytes it takes
  // (kAnyLength: its handler checks them), its reply when it is read (length 0:
  // no read), and its handler when it is written (nullptr: a read only, unknown
  // when written).
  using CommandHandler = CommandResult (CommandEngine::*)(const std::uint8_t* data, std::size_t length);
  static constexpr std::uint8_t kAnyLength = 0xFF;
  struct Command {
    std::uint8_t code{};
    std::uint8_t parameters{};
    Reply reply;
    CommandHandler run{};
  };
  static const Command kCommands[];
  // The row of each code, or kNoCommand.
  static constexpr std::uint8_t kNoCommand = 0xFF;
  static const std::array<std::uint8_t, 256> kCommandRows;
  static const Command* find_command(std::uint8_t code);

  // Handlers of the command set.
  CommandResult accept(const std::uint8_t* data, std::size_t length);
  CommandResult set_self_test(const std::uint8_t* data, std::size_t length);
  CommandResult set_backlight(const std::uint8_t* data, std::size_t length);
  CommandResult set_columns(const std::uint8_t* data, std::size_t length);
  CommandResult set_rows(const std::uint8_t* data, std::size_t length);
  CommandResult soft_reset(const std::uint8_t* data, std::size_t length);
  CommandResult set_font_property(const std::uint8_t* data, std::size_t length);
  template <int kFontPx>
  CommandResult text(const std::uint8_t* data, std::size_t length) {
    return draw_text(kFontPx, data, length);
  }
  CommandResult set_rotation(const std::uint8_t* data, std::size_t length);
  CommandResult point_line(const std::uint8_t* data, std::size_t length);
  CommandResult circle(const std::uint8_t* data, std::size_t length);
  CommandResult rectangles(const std::uint8_t* data, std::size_t length);

  CommandResult draw_text(int font_px, const std::uint8_t* data, std::size_t length);
  Ticks draw_line(int x0, int y0, int x1, int y1, int line_width, std::uint16_t color);
  Ticks draw_circle(int cx, int cy, int r, std::uint16_t color);
  Ticks draw_rectangle(int x0, int y0, int x1, int y1, std::uint16_t color);
  void brush(int x, int y, int line_width, std::uint16_t color);

  int width_;
  int height_;
  std::vector<std::uint16_t> frame_;
  FontRenderer fonts_;

  // Settings.
  int window_x0_ = 0, window_y0_ = 0, window_x1_ = 0, window_y1_ = 0;
  std::uint16_t char_spacing_ = 0, line_spacing_ = 0;
  std::uint8_t display_mode_ = 0;
  std::uint16_t text_color_ = 0xFFFF, background_color_ = 0x0000;
  bool self_test_ = false;
  std::uint8_t backlight_ = kBacklightFull;
  std::uint8_t rotation_ = 0;

  // The rotation's mapping onto the frame.
  unsigned logical_width_ = 0, logical_height_ = 0;
  std::ptrdiff_t origin_ = 0, step_x_ = 1, step_y_ = 0;

  // Open stream.
  int stream_x_ = 0, stream_y_ = 0;
  bool stream_window_open_ = false;
  unsigned stream_row_width_ = 0;  // 0 while the row is off the panel
  std::ptrdiff_t stream_at_ = 0;   // frame index of (stream_x_, stream_y_)
  std::uint64_t stream_pixels_ = 0;
  std::uint64_t stream_dropped_ = 0;
  std::uint32_t stream_hash_ = kFnvOffset;

  PanelRect dirty_;
  std::vector<char32_t> text_;  // the text command's code points, kept to spare an allocation per command
  Handlers<ReadHandler> read_handlers_;
  Handlers<WriteHandler> write_handlers_;
};

}  // namespace qor::sim
