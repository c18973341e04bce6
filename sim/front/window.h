#pragma once
// The virtual board in an SDL window. The board layout shows the panel as
// displayed with the board around it: KEY1 and KEY2 as buttons the mouse holds
// down, the busy and reset lines as indicators, the card slot (a click ejects
// or puts the card back), a status line and the console pane. The panel layout
// shows the panel alone. The mouse on the panel is a finger on the touch device;
// keyboard keys hold KEY1/KEY2; a PNG or BMP dropped onto the window becomes a
// picture step's picture on the card. Driven from a periodic clock event, so it
// never blocks the simulation; frames are timed by the real-time pacer's wall clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/debug/live_inputs.h"
#include "sim/devices/display_module/font_renderer.h"
#include "sim/front/board_layout.h"
#include "sim/front/board_painter.h"
#include "sim/front/canvas.h"
#include "sim/front/console_tail.h"
#include "sim/front/realtime_pacer.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace qor::sim {

struct WindowConfig {
  std::string firmware;      // "stack dt, link qspi, touch gt911", for the title and the board
  std::optional<int> scale;  // none: the largest whole number that fits the screen
  std::string out_dir;       // screenshots go here
  WindowLayout layout = WindowLayout::kBoard;
  std::string stack = "dt";  // the display stack, for the files of the picture steps
};

class Window {
 public:
  // Opens the window; on failure (no display, no SDL video, no font) returns null with a one-line reason.
  static std::unique_ptr<Window> open(QorBoard& board, RealtimePacer& pacer, WindowConfig config, std::string& error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Handles input and draws a frame when one is due. A periodic clock event
  // calls it; so may a loop that holds the board halted, where no event runs.
  void service();
  // Converts a dropped picture file onto the card as the picture of the step on
  // that side (`x`, in window pixels: left or right of the panel's middle). The
  // window's drop events call it.
  void drop_picture(const std::string& file, int x);

  // What the reset button and key do: a power-on reset of the board, thrown as
  // BoardReset out of the window's event (no reset without it).
  void on_reset(std::function<void()> reset) { reset_ = std::move(reset); }
  // The keys, the mouse and typing reach the board through these (a debugger's history records them).
  debug::LiveInputs& inputs() { return inputs_; }
  // The board was put at another moment (the debugger went back): the whole panel is shown afresh.
  void show_moved();

  int scale() const { return geometry_.scale; }
  const BoardGeometry& geometry() const { return geometry_; }
  const ConsoleTail& console() const { return observed_->console; }

 private:
  // What the board tells the window between frames, through its listeners; shared
  // with them, since the board keeps its listeners for as long as it lives.
  struct Observed {
    explicit Observed(std::size_t lines, std::size_t columns) : console(lines, columns) {}
    ConsoleTail console;
    bool busy_seen = false;   // PC6 low at some time since the last frame
    bool reset_seen = false;  // PB5 low at some time since the last frame
  };

  Window(QorBoard& board, RealtimePacer& pacer, WindowConfig config);
  bool create(std::string& error);
  void observe();
  void arm();
  void handle(const SDL_Event& event);
  void on_key(std::int32_t key, std::uint16_t modifiers, bool down);
  void on_mouse_button(int x, int y, bool down);
  void on_mouse_motion(int x, int y);
  void on_drop(char* file);
  void hold(Key key, unsigned by, bool down);
  // Lifts the finger, but not before it has been down for one sample of the touch device.
  void lift_finger();
  void set_paused(bool paused);
  // Serves the window while paused: virtual time stands still until resumed.
  void wait_while_paused();
  void set_speed(double factor, const char* name);
  void reset_board();
  // Keys while the UART line is open; true when the key was the line's.
  bool on_typing_key(std::int32_t key, bool down);
  void send_typed();
  bool make_overlay_textures();
  void paint_help();
  void paint_marker_label();
  void release_all();
  void toggle_card();
  // A line in the log and in the console pane, where the user looks.
  void note(const std::string& text);
  void warn(const std::string& text);
  void screenshot_panel();
  void screenshot_window();
  std::string next_file(const char* stem, int& counter) const;
  [[noreturn]] void fail_textures();
  [[noreturn]] void quit(const char* why);

  // Geometry and drawing.
  Size panel_size() const;
  bool relayout(Size window);
  void follow_panel_size();
  bool make_panel_texture();
  void upload_dirty();
  void refresh_chrome();
  void upload_chrome(const LayoutRect& rect);
  void present();
  void update_title();
  ControlsState controls_state();
  StatusState status_state() const;
  std::pair<int, int> to_panel(int x, int y) const;
  int fit_scale(int width, int height) const;

  QorBoard& board_;
  debug::LiveInputs inputs_{board_};
  RealtimePacer& pacer_;
  WindowConfig config_;
  FontRenderer fonts_;
  BoardPainter painter_{fonts_};
  std::shared_ptr<Observed> observed_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* panel_texture_ = nullptr;
  SDL_Texture* chrome_texture_ = nullptr;
  SDL_Texture* help_texture_ = nullptr;    // the key list, over everything while shown
  SDL_Texture* marker_texture_ = nullptr;  // the finger's coordinates beside its cross

  // The panel's image and the board drawn around it.
  int panel_width_ = 0;
  int panel_height_ = 0;
  std::vector<std::uint16_t> image_;
  BoardGeometry geometry_;
  Canvas chrome_;
  ControlsState shown_controls_;
  StatusState shown_status_;
  std::uint64_t shown_console_ = 0;
  RealtimePacer::WallClock::duration last_frame_{};
  RealtimePacer::WallClock::duration last_status_{};
  bool had_panel_ = false;
  bool chrome_stale_ = true;
  bool needs_present_ = true;

  // Input: what holds each board key, what the mouse press started on.
  bool finger_down_ = false;
  unsigned mode_held_ = 0;
  unsigned step_held_ = 0;
  Control pressed_on_ = Control::kNone;
  int finger_x_ = 0, finger_y_ = 0;  // in panel pixels, while the finger is down
  Ticks finger_down_at_ = 0;
  VirtualClock::EventId finger_up_event_ = 0;  // a quick click's lift, held back
  VirtualClock::EventId service_event_ = 0;
  std::function<void()> reset_;
  // The UART line: Enter opens it (typing_), typed text goes to USART1's receiver at the next Enter.
  std::string typed_;
  std::string speed_name_ = "real time";
  Canvas help_;
  Canvas marker_label_;
  bool typing_ = false;
  bool paused_ = false;
  bool help_shown_ = false;
  bool told_no_touch_ = false;
  // The card taken out of the slot by a click, to be put back by the next one.
  SdCardType card_out_type_ = SdCardType::kSdsc2;
  std::unique_ptr<SdCardImage> card_out_;
  int next_panel_shot_ = 1;
  int next_window_shot_ = 1;
};

}  // namespace qor::sim
