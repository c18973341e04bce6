#include "sim/front/window.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "sim/core/stop.h"
#include "sim/core/stop_signal.h"
#include "sim/devices/touch/resistive_panel.h"
#include "sim/devices/touch/touch_controller.h"
#include "sim/front/picture_drop.h"
#include "sim/front/png_writer.h"

namespace qor::sim {
namespace {

// How often the window looks at its events, in virtual time (about as often in
// wall time while the pacer keeps up).
constexpr Ticks kEventInterval = from_ms(2);
// Compared with the pacer's wall clock, unlike kEventInterval: input is polled on each service()
// call, while drawing waits until this much real time has passed.
constexpr auto kFramePeriod = std::chrono::microseconds(16'667);  // 60 frames per second
// Only looked at when a frame is due, so the real spacing is a whole number of frames: with frames
// exactly on time, six of 16.667 ms make 100.002 ms and the sixth one updates the status.
constexpr auto kStatusPeriod = std::chrono::milliseconds(100);
// Until a display model is attached the window shows a black panel of this size.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 480;
// Upper bound for the fitted scale only; a scale given in the configuration is not clamped to it.
constexpr int kMaxScale = 16;
// Room left on the screen for the window's frame and title bar when fitting the scale.
constexpr int kDecorationMargin = 64;
constexpr const char* kLogSource = "window";
// The console pane keeps this much, whatever the window's size.
constexpr std::size_t kConsoleTailLines = 256;
constexpr std::size_t kConsoleTailColumns = 256;

// Bits of mode_held_/step_held_: what holds the board key.
constexpr unsigned kByLetter = 1;
// F1 for the mode key, the space bar for the step key.
constexpr unsigned kByOther = 2;
constexpr unsigned kByMouse = 4;

// A finger is down for at least one sample of either kind of touch device, so
// that a click quicker than that still makes a touch the firmware can read.
constexpr Ticks kShortestTouch = std::max(TouchController::kReportPeriod, ResistivePanel::kSamplePeriod);

// The UART line ends as a terminal on the console ends it: CR at Enter.
constexpr const char* kEnter = "\r";

// While paused the window waits this long for an event before drawing again.
constexpr int kPausedWaitMs = 10;

constexpr std::uint8_t kMarkerRed = 0xFF, kMarkerGreen = 0x00, kMarkerBlue = 0xFF;  // magenta, on any picture
constexpr int kMarkerArm = 8;  // layout units from the centre of the cross
constexpr int kMarkerLabelGap = 4;

// Speeds the digit keys choose: virtual seconds per wall second (0: as fast as it goes).
struct Speed {
  std::int32_t key;
  double factor;
  const char* name;
};
constexpr Speed kSpeeds[] = {{SDLK_1, 1.0, "real time"}, {SDLK_2, 10.0, "10x"}, {SDLK_3, 0.0, "as fast as it goes"}};

const std::vector<std::string> kHelpLines = {
    "qor-sim window",
    "",
    "mouse on the panel     a finger on the touch device",
    "mouse on KEY1, KEY2    that key held",
    "click on the card      card out; again: back in",
    "RESET or r             power-on reset of the whole board",
    "m or F1, held          KEY1 (mode) held",
    "s or space, held       KEY2 (step) held",
    "1  2  3                speed: real time, 10x, as fast as it goes",
    "Pause or F5            pause; again: resume",
    "p                      the panel into --out (window-NNNN.png)",
    "P                      the window into --out (board-NNNN.png)",
    "a PNG or BMP dropped   the picture of step 3 (left) or 4 (right)",
    "h or ?                 this help; again or Esc: close it",
    "Enter                  the UART line: text for USART1's receiver,",
    "                       sent with CR at the next Enter (Esc drops it)",
    "q                      quit",
};

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The system's D-Bus library, which SDL's video start-up uses, keeps a buffer
// it never frees; the leak checker of the sanitizer build is told to let it be.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
#endif

std::unique_ptr<Window> Window::open(QorBoard& board, RealtimePacer& pacer, WindowConfig config, std::string& error) {
  std::unique_ptr<Window> window(new Window(board, pacer, std::move(config)));
  if (!window->create(error)) return nullptr;
  window->observe();
  window->arm();
  return window;
}

Window::Window(QorBoard& board, RealtimePacer& pacer, WindowConfig config)
    : board_(board),
      pacer_(pacer),
      config_(std::move(config)),
      observed_(std::make_shared<Observed>(kConsoleTailLines, kConsoleTailColumns)) {}

Window::~Window() {
  if (finger_up_event_ != 0) board_.clock().cancel(finger_up_event_);
  if (help_texture_ != nullptr) SDL_DestroyTexture(help_texture_);
  if (marker_texture_ != nullptr) SDL_DestroyTexture(marker_texture_);
  if (panel_texture_ != nullptr) SDL_DestroyTexture(panel_texture_);
  if (chrome_texture_ != nullptr) SDL_DestroyTexture(chrome_texture_);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  // SDL_Quit is left to the process exit: it would unload the X11 libraries that
  // the leak checker of the sanitizer build still needs to name their allocations.
}

bool Window::create(std::string& error) {
  // A software renderer: the board needs no GPU, and no vsync, so a frame never
  // waits for the display.
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  // Applies to textures created later, so it has to be set before them. The panel is enlarged by
  // whole factors, and nearest sampling keeps each panel pixel a sharp square block.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  // SDL2 holds the screen saver off by default while its video is running; this leaves the
  // desktop's own setting in force.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // SIGINT and SIGTERM stay qor-sim's: they end the run as they do without a window.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    error = std::string("cannot open the window: ") + SDL_GetError();
    return false;
  }
  // Without a display SDL falls back to drivers that draw nowhere; only a user
  // who asks for one by SDL_VIDEODRIVER gets it.
  const std::string driver = SDL_GetCurrentVideoDriver() != nullptr ? SDL_GetCurrentVideoDriver() : "";
  // The environment variable is the sign of a deliberate choice: with it set, a run without a
  // screen goes on with the driver it names.
  if ((driver == "offscreen" || driver == "dummy" || driver == "evdev") && SDL_getenv("SDL_VIDEODRIVER") == nullptr) {
    error = "cannot open the window: no display to show it on (DISPLAY or WAYLAND_DISPLAY not usable)";
    return false;
  }
  const Size panel = panel_size();
  const int scale = config_.scale ? *config_.scale : fit_scale(panel.width, panel.height);
  const Size size = BoardLayout::natural_size(config_.layout, panel.width, panel.height, scale);
  window_ = SDL_CreateWindow("qor-sim", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.width, size.height,
                             SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
  if (window_ == nullptr) {
    error = std::string("cannot open the window: ") + SDL_GetError();
    return false;
  }
  // At scale 1 a panel pixel is one window pixel. The user cannot shrink the window below the room
  // this needs.
  const Size smallest = BoardLayout::natural_size(config_.layout, panel.width, panel.height, 1);
  SDL_SetWindowMinimumSize(window_, smallest.width, smallest.height);
  renderer_ = SDL_CreateRenderer(window_, -1, 0);
  if (renderer_ == nullptr) {
    error = std::string("cannot draw into the window: ") + SDL_GetError();
    return false;
  }
  // Both calls below read these members, so they are set first. had_panel_ stays false here, which
  // makes the first service() that finds a sized panel upload it in full, even if the size is the
  // same.
  panel_width_ = panel.width;
  panel_height_ = panel.height;
  if (!make_panel_texture() || !relayout(size)) {
    error = std::string("cannot make the window's textures: ") + SDL_GetError();
    return false;
  }
  // Draws one complete picture now, before the clock has run any event, so the window does not
  // open empty.
  update_title();
  refresh_chrome();
  present();
  return true;
}

// The busy and reset lines change far faster than frames: each edge is latched
// until the next frame shows it.
void Window::observe() {
  std::shared_ptr<Observed> observed = observed_;
  const VirtualClock& clock = board_.clock();
  board_.console().on_byte([observed, &clock](char byte) { observed->console.put(clock.now(), byte); });
  board_.gpio(kDisplayBusyPin.port).on_change(kDisplayBusyPin.pin, [observed](int, bool level) {
    if (!level) observed->busy_seen = true;
  });
  board_.gpio(kDisplayResetPin.port).on_change(kDisplayResetPin.pin, [observed](int, bool level) {
    if (!level) observed->reset_seen = true;
  });
}

// Takes the largest whole factor at which the board fits both ways. With a usable area of 2560 x
// 1440 and a natural size of 1000 x 600, the width gives 2 and the height (1440 - 64) / 600 = 2,
// so the result is 2. A screen too small for scale 1 still gets 1, and so does one whose bounds
// SDL cannot tell.
int Window::fit_scale(int width, int height) const {
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return 1;
  const Size one = BoardLayout::natural_size(config_.layout, width, height, 1);
  const int by_width = usable.w / one.width;
  const int by_height = (usable.h - kDecorationMargin) / one.height;
  return std::clamp(std::min(by_width, by_height), 1, kMaxScale);
}

Size Window::panel_size() const {
  const PanelView* panel = board_.panel();
  if (panel != nullptr && panel->width() > 0 && panel->height() > 0) return {panel->width(), panel->height()};
  return {kDefaultWidth, kDefaultHeight};
}

// The panel texture in the panel's size; the next upload then covers the whole panel.
bool Window::make_panel_texture() {
  if (panel_texture_ != nullptr) SDL_DestroyTexture(panel_texture_);
  panel_texture_ =
      SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB565, SDL_TEXTUREACCESS_STREAMING, panel_width_, panel_height_);
  if (panel_texture_ == nullptr) return false;
  // Black in RGB565, and exactly one entry per pixel, the size upload_dirty() later checks for.
  image_.assign(static_cast<std::size_t>(panel_width_) * panel_height_, 0);
  // The pitch is in bytes, two per pixel: 1600 for a panel 800 wide.
  SDL_UpdateTexture(panel_texture_, nullptr, image_.data(), panel_width_ * 2);
  needs_present_ = true;
  return true;
}

// Places everything for a window of this size and draws the board anew.
bool Window::relayout(Size window) {
  geometry_ = BoardLayout::fit(config_.layout, panel_width_, panel_height_, window);
  if (chrome_texture_ != nullptr) SDL_DestroyTexture(chrome_texture_);
  chrome_texture_ =
      SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, window.width, window.height);
  if (chrome_texture_ == nullptr) return false;
  chrome_ = Canvas(window.width, window.height, 0);
  painter_.paint_board(chrome_, geometry_, "QOR   " + config_.firmware);
  shown_controls_ = controls_state();
  shown_status_ = status_state();
  shown_console_ = observed_->console.version();
  painter_.paint_controls(chrome_, geometry_, shown_controls_);
  painter_.paint_status(chrome_, geometry_, shown_status_);
  painter_.paint_console(chrome_, geometry_, observed_->console, typing_ ? &typed_ : nullptr);
  upload_chrome({0, 0, window.width, window.height});
  return true;
}

void Window::arm() {
  service_event_ = board_.clock().observe_in(kEventInterval, [this] {
    // Armed first: a reset leaves this event by an exception and the window goes on.
    arm();
    service();
    // Only from the board's own event: a debugger's wait calls service() and must keep serving GDB.
    if (paused_) wait_while_paused();
  });
}

void Window::show_moved() {
  had_panel_ = false;
  // The board's time went back: the next look is due from there.
  board_.clock().cancel(service_event_);
  arm();
}

void Window::wait_while_paused() {
  while (paused_) {
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, kPausedWaitMs) != 0) {
      handle(event);
      while (SDL_PollEvent(&event) != 0) handle(event);
    }
    upload_dirty();
    update_title();
    chrome_stale_ = true;
    refresh_chrome();
    if (needs_present_) present();
    stop_if_signalled();
  }
}

void Window::set_paused(bool paused) {
  paused_ = paused;
  pacer_.hold(paused);
  chrome_stale_ = true;
  note(paused ? "paused (Pause or F5 resumes)" : "resumed");
}

void Window::reset_board() {
  if (!reset_) {
    note("no reset here: the debugger resets the board (monitor reset halt)");
    return;
  }
  release_all();
  if (finger_up_event_ != 0) board_.clock().cancel(finger_up_event_);
  finger_up_event_ = 0;
  note("reset: the board starts again from power-on");
  reset_();
}

void Window::set_speed(double factor, const char* name) {
  pacer_.set_speed(factor);
  speed_name_ = name;
  chrome_stale_ = true;
  note(std::string("speed: ") + name);
}

void Window::service() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) handle(event);
  const auto wall = pacer_.wall_elapsed();
  // Input has been handled by now; only the drawing is skipped. last_frame_ is then set to the
  // present time and not moved on by one period, so after a stall the missed frames are not made
  // up.
  if (wall - last_frame_ < kFramePeriod) return;
  last_frame_ = wall;
  // Has to precede upload_dirty(): after a size change the old image and texture no longer match
  // the panel's coordinates.
  follow_panel_size();
  upload_dirty();
  if (wall - last_status_ >= kStatusPeriod) {
    last_status_ = wall;
    update_title();
    chrome_stale_ = true;
  }
  refresh_chrome();
  if (needs_present_) present();
}

// Adopts the panel when it first appears and whenever its size changes; otherwise it returns
// early. A first panel of the default size skips the window resize but still gets a fresh texture
// and a full upload.
void Window::follow_panel_size() {
  PanelView* panel = board_.panel();
  // A panel without a size yet has nothing to show.
  if (panel == nullptr || panel->width() <= 0 || panel->height() <= 0) return;
  if (had_panel_ && panel->width() == panel_width_ && panel->height() == panel_height_) return;
  const bool resized = panel->width() != panel_width_ || panel->height() != panel_height_;
  had_panel_ = true;
  panel_width_ = panel->width();
  panel_height_ = panel->height();
  if (resized) {
    // A configured scale is kept through the change; a fitted one is worked out again, since a
    // larger panel may fit the screen only at a smaller factor.
    const int scale = config_.scale ? geometry_.scale : fit_scale(panel_width_, panel_height_);
    const Size size = BoardLayout::natural_size(config_.layout, panel_width_, panel_height_, scale);
    const Size smallest = BoardLayout::natural_size(config_.layout, panel_width_, panel_height_, 1);
    SDL_SetWindowMinimumSize(window_, smallest.width, smallest.height);
    SDL_SetWindowSize(window_, size.width, size.height);
    if (!relayout(size)) fail_textures();
  }
  if (!make_panel_texture()) fail_textures();
  // Drops the rectangle gathered so far, since the whole image is uploaded next and upload_dirty()
  // would otherwise send that part twice.
  panel->take_dirty();
  panel->displayed(image_);
  SDL_UpdateTexture(panel_texture_, nullptr, image_.data(), panel_width_ * 2);
}

void Window::upload_dirty() {
  PanelView* panel = board_.panel();
  if (panel == nullptr || !had_panel_) return;
  PanelRect dirty = panel->take_dirty();
  // The corners are inclusive, so the last valid column is the width less one. Clipping keeps both
  // the SDL rectangle and the offset into image_ within the panel.
  dirty.x0 = std::max(dirty.x0, 0);
  dirty.y0 = std::max(dirty.y0, 0);
  dirty.x1 = std::min(dirty.x1, panel_width_ - 1);
  dirty.y1 = std::min(dirty.y1, panel_height_ - 1);
  if (dirty.empty()) return;
  panel->displayed(image_);
  // The panel fills the vector itself, so its size is checked before the pointer arithmetic below
  // relies on it. On a mismatch the image goes back to black in the right size and the texture
  // keeps its earlier content.
  if (image_.size() != static_cast<std::size_t>(panel_width_) * panel_height_) {
    board_.log().warn(kLogSource, "the panel image does not match its size; frame skipped");
    image_.assign(static_cast<std::size_t>(panel_width_) * panel_height_, 0);
    return;
  }
  // Inclusive corners need the + 1: columns 10 to 19 are 10 wide.
  const SDL_Rect rect{dirty.x0, dirty.y0, dirty.x1 - dirty.x0 + 1, dirty.y1 - dirty.y0 + 1};
  // Index of the rectangle's top left pixel: on a panel 800 wide, x0 = 10 and y0 = 2 give 2 * 800
  // + 10 = 1610. The pitch stays that of a full row, so SDL steps over the pixels outside the
  // rectangle.
  const std::size_t first = static_cast<std::size_t>(dirty.y0) * panel_width_ + dirty.x0;
  SDL_UpdateTexture(panel_texture_, &rect, image_.data() + first, panel_width_ * 2);
  needs_present_ = true;
}

ControlsState Window::controls_state() {
  ControlsState state;
  state.mode_key = mode_held_ != 0;
  state.reset_button = pressed_on_ == Control::kResetButton;
  state.step_key = step_held_ != 0;
  state.busy = observed_->busy_seen || !board_.gpio(kDisplayBusyPin.port).level(kDisplayBusyPin.pin);
  state.reset = observed_->reset_seen || !board_.gpio(kDisplayResetPin.port).level(kDisplayResetPin.pin);
  observed_->busy_seen = observed_->reset_seen = false;
  SdCard* card = board_.sd_card();
  state.card_in = card != nullptr;
  const SdCardImage* image = card != nullptr ? &card->image() : card_out_.get();
  if (image != nullptr) state.card_name = image->path().empty() ? "in-memory card" : base_name(image->path());
  return state;
}

StatusState Window::status_state() const {
  StatusState state;
  char text[96];
  std::snprintf(text, sizeof text, "%.3f s of virtual time   %.2fx real time (speed: %s)", to_seconds(board_.now()),
                pacer_.ratio(), speed_name_.c_str());
  state.text = text;
  if (board_.halted()) {
    state.warning = "halted";
  } else if (paused_) {
    state.warning = "paused";
  } else if (!pacer_.keeping_up()) {
    state.warning = "cannot keep up";
  }
  return state;
}

// Redraws the parts of the board whose state changed since they were drawn.
void Window::refresh_chrome() {
  if (config_.layout == WindowLayout::kPanel) return;
  const ControlsState controls = controls_state();
  if (controls != shown_controls_) {
    shown_controls_ = controls;
    painter_.paint_controls(chrome_, geometry_, controls);
    upload_chrome(BoardPainter::controls_area(geometry_));
  }
  if (chrome_stale_) {
    chrome_stale_ = false;
    const StatusState status = status_state();
    if (status != shown_status_) {
      shown_status_ = status;
      painter_.paint_status(chrome_, geometry_, status);
      upload_chrome(geometry_.status);
    }
  }
  if (observed_->console.version() != shown_console_) {
    shown_console_ = observed_->console.version();
    painter_.paint_console(chrome_, geometry_, observed_->console, typing_ ? &typed_ : nullptr);
    upload_chrome(geometry_.console);
  }
}

// Copies one rectangle of the canvas to the same place in the texture, clipped to the canvas. Here
// the right and bottom edges are exclusive: x = -5 and w = 20 become columns 0 to 14, 15 wide. The
// pitch is four bytes per pixel, because SDL's RGB888 format uses 32 bits for each.
void Window::upload_chrome(const LayoutRect& rect) {
  const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
  const int x1 = std::min(rect.x + rect.w, chrome_.width()), y1 = std::min(rect.y + rect.h, chrome_.height());
  if (x1 <= x0 || y1 <= y0) return;
  const SDL_Rect area{x0, y0, x1 - x0, y1 - y0};
  const std::uint32_t* first = chrome_.pixels().data() + static_cast<std::size_t>(y0) * chrome_.width() + x0;
  SDL_UpdateTexture(chrome_texture_, &area, first, chrome_.width() * 4);
  needs_present_ = true;
}

void Window::present() {
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, chrome_texture_, nullptr, nullptr);
  const SDL_Rect panel{geometry_.panel.x, geometry_.panel.y, geometry_.panel.w, geometry_.panel.h};
  SDL_RenderCopy(renderer_, panel_texture_, nullptr, &panel);
  if (finger_down_) {
    // A cross where the finger is, and its panel coordinates beside it.
    const int s = geometry_.scale;
    const int cx = geometry_.panel.x + finger_x_ * s + s / 2, cy = geometry_.panel.y + finger_y_ * s + s / 2;
    const int arm = kMarkerArm * s;
    SDL_SetRenderDrawColor(renderer_, kMarkerRed, kMarkerGreen, kMarkerBlue, SDL_ALPHA_OPAQUE);
    SDL_RenderSetClipRect(renderer_, &panel);
    for (int d = 0; d < s; ++d) {
      SDL_RenderDrawLine(renderer_, cx - arm, cy + d - s / 2, cx + arm, cy + d - s / 2);
      SDL_RenderDrawLine(renderer_, cx + d - s / 2, cy - arm, cx + d - s / 2, cy + arm);
    }
    if (marker_texture_ != nullptr) {
      const int gap = kMarkerLabelGap * s;
      const int w = marker_label_.width(), h = marker_label_.height();
      int x = cx + arm + gap, y = cy - arm - h;
      if (x + w > panel.x + panel.w) x = cx - arm - gap - w;
      if (y < panel.y) y = cy + arm + gap;
      const SDL_Rect label{x, y, w, h};
      SDL_RenderCopy(renderer_, marker_texture_, nullptr, &label);
    }
    SDL_RenderSetClipRect(renderer_, nullptr);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, SDL_ALPHA_OPAQUE);
  }
  if (help_shown_ && help_texture_ != nullptr) {
    const int w = help_.width(), h = help_.height();
    const SDL_Rect box{std::max(0, (geometry_.window.width - w) / 2), std::max(0, (geometry_.window.height - h) / 2), w,
                       h};
    SDL_RenderCopy(renderer_, help_texture_, nullptr, &box);
  }
  SDL_RenderPresent(renderer_);
  needs_present_ = false;
}

namespace {

// A canvas drawn once into a texture of its size; false when SDL cannot make it.
bool upload_canvas(SDL_Renderer* renderer, const Canvas& canvas, SDL_Texture*& texture) {
  if (texture != nullptr) SDL_DestroyTexture(texture);
  texture =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STATIC, canvas.width(), canvas.height());
  if (texture == nullptr) return false;
  SDL_UpdateTexture(texture, nullptr, canvas.pixels().data(), canvas.width() * 4);
  return true;
}

}  // namespace

void Window::paint_help() {
  // At the board's scale if the help fits the window there, else at 1.
  int scale = geometry_.scale;
  Size size = BoardPainter::note_size(kHelpLines, scale);
  if (size.width > geometry_.window.width || size.height > geometry_.window.height) {
    scale = 1;
    size = BoardPainter::note_size(kHelpLines, scale);
  }
  help_ = Canvas(size.width, size.height, 0);
  painter_.paint_note(help_, kHelpLines, scale);
  if (!upload_canvas(renderer_, help_, help_texture_)) fail_textures();
  needs_present_ = true;
}

void Window::paint_marker_label() {
  const std::vector<std::string> text = {std::to_string(finger_x_) + ", " + std::to_string(finger_y_)};
  const Size size = BoardPainter::note_size(text, geometry_.scale);
  marker_label_ = Canvas(size.width, size.height, 0);
  painter_.paint_note(marker_label_, text, geometry_.scale);
  if (!upload_canvas(renderer_, marker_label_, marker_texture_)) fail_textures();
  needs_present_ = true;
}

void Window::update_title() {
  char title[256];
  const double ratio = pacer_.ratio();
  char finger[48] = "";
  if (finger_down_) std::snprintf(finger, sizeof finger, " | finger at %d, %d", finger_x_, finger_y_);
  std::snprintf(title, sizeof title, "qor-sim | %s | %.3f s | %.2fx%s%s%s%s%s", config_.firmware.c_str(),
                to_seconds(board_.now()), ratio, pacer_.keeping_up() ? "" : " (cannot keep up)",
                board_.halted() ? " | halted" : "", paused_ ? " | paused" : "", finger,
                board_.panel() == nullptr ? " | no display model: black panel" : "");
  SDL_SetWindowTitle(window_, title);
}

void Window::handle(const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT:
      quit("window closed");
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) quit("window closed");
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) release_all();
      if (event.window.event == SDL_WINDOWEVENT_EXPOSED) needs_present_ = true;
      if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED && !relayout({event.window.data1, event.window.data2})) {
        fail_textures();
      }
      break;
    case SDL_KEYDOWN:
      if (event.key.repeat == 0) on_key(event.key.keysym.sym, event.key.keysym.mod, true);
      break;
    case SDL_KEYUP:
      on_key(event.key.keysym.sym, event.key.keysym.mod, false);
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (event.button.button == SDL_BUTTON_LEFT) on_mouse_button(event.button.x, event.button.y, true);
      break;
    case SDL_MOUSEBUTTONUP:
      if (event.button.button == SDL_BUTTON_LEFT) on_mouse_button(event.button.x, event.button.y, false);
      break;
    case SDL_MOUSEMOTION:
      on_mouse_motion(event.motion.x, event.motion.y);
      break;
    case SDL_DROPFILE:
      on_drop(event.drop.file);
      break;
    case SDL_TEXTINPUT:
      if (typing_) {
        typed_ += event.text.text;
        shown_console_ = ~shown_console_;
      }
      break;
    default:
      break;
  }
}

void Window::hold(Key key, unsigned by, bool down) {
  unsigned& held = key == Key::kMode ? mode_held_ : step_held_;
  const bool was = held != 0;
  held = down ? (held | by) : (held & ~by);
  if ((held != 0) != was) inputs_.key(key, held != 0);
}

bool Window::on_typing_key(std::int32_t key, bool down) {
  if (!typing_) {
    if (key != SDLK_RETURN && key != SDLK_KP_ENTER) return false;
    if (down) {
      // The board's keys let go: their releases would go to the line.
      release_all();
      typing_ = true;
      typed_.clear();
      SDL_StartTextInput();
      shown_console_ = ~shown_console_;
    }
    return true;
  }
  if (!down) return true;
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      send_typed();
      break;
    case SDLK_ESCAPE:
      typing_ = false;
      break;
    case SDLK_BACKSPACE:
      // One character, however many bytes of UTF-8 it takes.
      while (!typed_.empty() && (static_cast<unsigned char>(typed_.back()) & 0xC0u) == 0x80u) typed_.pop_back();
      if (!typed_.empty()) typed_.pop_back();
      break;
    default:
      break;
  }
  shown_console_ = ~shown_console_;
  return true;
}

// As the scenario command `type` does: the bytes at the terminal's rate into USART1's receiver.
void Window::send_typed() {
  typing_ = false;
  const std::string line = typed_ + kEnter;
  inputs_.console(line);
  note("sent to USART1: " + typed_ + "\\r");
  typed_.clear();
}

void Window::on_key(std::int32_t key, std::uint16_t modifiers, bool down) {
  if (on_typing_key(key, down)) return;
  switch (key) {
    case SDLK_m:
      hold(Key::kMode, kByLetter, down);
      break;
    case SDLK_F1:
      hold(Key::kMode, kByOther, down);
      break;
    case SDLK_s:
      hold(Key::kStep, kByLetter, down);
      break;
    case SDLK_SPACE:
      hold(Key::kStep, kByOther, down);
      break;
    case SDLK_p:
      if (down && (modifiers & KMOD_SHIFT) != 0) {
        screenshot_window();
      } else if (down) {
        screenshot_panel();
      }
      break;
    case SDLK_q:
      if (down) quit("q pressed in the window");
      break;
    case SDLK_r:
      if (down) reset_board();
      break;
    case SDLK_PAUSE:
    case SDLK_F5:
      if (down) set_paused(!paused_);
      break;
    case SDLK_h:
    case SDLK_QUESTION:
    case SDLK_SLASH:
      if (!down || (key == SDLK_SLASH && (modifiers & KMOD_SHIFT) == 0)) break;
      help_shown_ = !help_shown_;
      if (help_shown_) paint_help();
      needs_present_ = true;
      break;
    case SDLK_ESCAPE:
      if (down && help_shown_) {
        help_shown_ = false;
        needs_present_ = true;
      }
      break;
    case SDLK_1:
    case SDLK_2:
    case SDLK_3:
      for (const Speed& speed : kSpeeds) {
        if (down && speed.key == key) set_speed(speed.factor, speed.name);
      }
      break;
    default:
      break;
  }
}

// A key held while the window loses the focus would never see its release.
void Window::release_all() {
  if (mode_held_ != 0) inputs_.key(Key::kMode, false);
  if (step_held_ != 0) inputs_.key(Key::kStep, false);
  mode_held_ = step_held_ = 0;
  lift_finger();
  pressed_on_ = Control::kNone;
}

void Window::lift_finger() {
  if (!finger_down_) return;
  finger_down_ = false;
  needs_present_ = true;
  TouchInput* touch = board_.touch_input();
  if (touch == nullptr) return;
  const Ticks due = finger_down_at_ + kShortestTouch;
  if (board_.now() >= due) {
    inputs_.finger_up();
    return;
  }
  finger_up_event_ = board_.clock().observe_at(due, [this] {
    finger_up_event_ = 0;
    inputs_.finger_up();
  });
}

std::pair<int, int> Window::to_panel(int x, int y) const {
  // A drag may leave the panel; the finger stays on the glass, at its edge.
  const int s = geometry_.scale;
  // Window pixels become panel pixels by removing the panel's origin and dividing by the scale.
  // With the origin at 40 and scale 2, x = 101 gives 61 / 2 = 30, and x = 20 gives -10, clamped to
  // 0.
  return {std::clamp((x - geometry_.panel.x) / s, 0, panel_width_ - 1),
          std::clamp((y - geometry_.panel.y) / s, 0, panel_height_ - 1)};
}

void Window::on_mouse_button(int x, int y, bool down) {
  if (!down) {
    if (pressed_on_ == Control::kModeKey) hold(Key::kMode, kByMouse, false);
    if (pressed_on_ == Control::kStepKey) hold(Key::kStep, kByMouse, false);
    lift_finger();
    pressed_on_ = Control::kNone;
    return;
  }
  pressed_on_ = geometry_.hit(x, y);
  switch (pressed_on_) {
    case Control::kModeKey:
      hold(Key::kMode, kByMouse, true);
      break;
    case Control::kStepKey:
      hold(Key::kStep, kByMouse, true);
      break;
    case Control::kCardSlot:
      toggle_card();
      break;
    case Control::kResetButton:
      reset_board();
      break;
    case Control::kPanel: {
      TouchInput* touch = board_.touch_input();
      if (touch == nullptr) {
        if (!told_no_touch_) board_.log().note(kLogSource, "no touch device is attached; the mouse is ignored");
        told_no_touch_ = true;
        break;
      }
      const auto [px, py] = to_panel(x, y);
      if (finger_up_event_ != 0) {
        // The last quick click is still down on the glass: it moves here instead of lifting.
        board_.clock().cancel(finger_up_event_);
        finger_up_event_ = 0;
        inputs_.finger_move(px, py);
      } else {
        inputs_.finger_down(px, py);
      }
      finger_down_ = true;
      finger_down_at_ = board_.now();
      finger_x_ = px;
      finger_y_ = py;
      paint_marker_label();
      break;
    }
    case Control::kNone:
      break;
  }
}

void Window::on_mouse_motion(int x, int y) {
  TouchInput* touch = board_.touch_input();
  if (!finger_down_ || touch == nullptr) return;
  const auto [px, py] = to_panel(x, y);
  if (px == finger_x_ && py == finger_y_) return;
  inputs_.finger_move(px, py);
  finger_x_ = px;
  finger_y_ = py;
  paint_marker_label();
}

// As `card remove` and `card insert` do: out of the slot (its changes written
// back when --card-writeback is on), and the same card, changes and all, back in.
void Window::toggle_card() {
  if (board_.sd_card() != nullptr) {
    card_out_type_ = board_.sd_card()->type();
    card_out_ = SdCard::take_image(board_.remove_card());
    return;
  }
  if (!card_out_) {
    note("the card slot is empty: start qor-sim with --card IMAGE to have a card to take out and put back");
    return;
  }
  std::string error;
  // Back in as the card it was.
  if (!board_.insert_card_image(std::move(card_out_), card_out_type_, error)) {
    note("the card cannot go back in: " + error);
  }
}

void Window::note(const std::string& text) {
  board_.log().note(kLogSource, text);
  observed_->console.note(board_.now(), "qor-sim: " + text);
}

void Window::warn(const std::string& text) {
  board_.log().warn(kLogSource, text);
  observed_->console.note(board_.now(), "qor-sim: " + text);
}

void Window::on_drop(char* file) {
  // SDL2's drop event carries no position, so the place is worked out from the mouse's position on
  // the desktop less that of the window. The file name belongs to the receiver of the event and is
  // freed here.
  int global_x = 0, global_y = 0, window_x = 0, window_y = 0;
  SDL_GetGlobalMouseState(&global_x, &global_y);
  SDL_GetWindowPosition(window_, &window_x, &window_y);
  drop_picture(file, global_x - window_x);
  SDL_free(file);
}

void Window::drop_picture(const std::string& file, int x) {
  const auto slots = picture_slots(config_.stack, panel_width_, panel_height_);
  // The dividing line is the panel's middle, not the window's: with the panel at x = 100 and 800
  // wide, 499 picks the first slot and 500 the second. Drops beside the panel count for the nearer
  // side.
  const PictureSlot& slot = x < geometry_.panel.x + geometry_.panel.w / 2 ? slots[0] : slots[1];
  SdCard* card = board_.sd_card();
  if (card == nullptr) {
    note(base_name(file) + " not put on the card: the card slot is empty");
    return;
  }
  std::string error;
  if (!put_picture(card->image(), slot, file, error)) {
    note(error);
    return;
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s is now %s, the picture of step %d (%d x %d)%s", base_name(file).c_str(),
                slot.path.c_str(), slot.step, slot.width, slot.height,
                board_.card_writeback() ? "" : "; in memory only (no --card-writeback)");
  note(text);
}

// Passes over names already taken, so earlier screenshots are not overwritten. With
// window-0001.png and window-0002.png present it returns window-0003.png and leaves the counter at
// 4. If the check itself fails, the file counts as absent and the loop ends; the write then
// reports the trouble.
std::string Window::next_file(const char* stem, int& counter) const {
  std::string path;
  std::error_code ignored;
  do {
    char name[32];
    std::snprintf(name, sizeof name, "%s-%04d.png", stem, counter++);
    path = (std::filesystem::path(config_.out_dir) / name).string();
  } while (std::filesystem::exists(path, ignored));
  return path;
}

void Window::screenshot_panel() {
  // The panel as it is now (it may have changed since the last frame), else what the window shows.
  int width = panel_width_, height = panel_height_;
  std::vector<std::uint16_t> image(static_cast<std::size_t>(width) * height, 0);
  PanelView* panel = board_.panel();
  if (panel != nullptr && panel->width() > 0 && panel->height() > 0) {
    width = panel->width();
    height = panel->height();
    panel->displayed(image);
  }
  const std::string path = next_file("window", next_panel_shot_);
  std::string error;
  if (image.size() != static_cast<std::size_t>(width) * height ||
      !write_png(path, width, height, rgb565_to_rgb888(image), error)) {
    warn("screenshot failed: " + (error.empty() ? path : error));
    return;
  }
  note("screenshot " + path);
}

// The whole window as it is now: the board as drawn and the panel as it is.
void Window::screenshot_window() {
  follow_panel_size();
  upload_dirty();
  refresh_chrome();
  Canvas shot = chrome_;
  shot.blit(image_, panel_width_, panel_height_, geometry_.panel, geometry_.scale);
  const std::string path = next_file("board", next_window_shot_);
  std::string error;
  if (!write_png(path, shot.width(), shot.height(), shot.rgb888(), error)) {
    warn("screenshot failed: " + error);
    return;
  }
  note("window screenshot " + path);
}

void Window::fail_textures() {
  // SDL's error text is read before quit() runs, as the exception carries only the short reason.
  board_.log().warn(kLogSource, std::string("cannot make the window's textures: ") + SDL_GetError());
  quit("the window failed");
}

void Window::quit(const char* why) {
  // The board's keys and the finger are let go first, since no later event will reach this window
  // to do it. The exception then passes through service() to whoever called it.
  release_all();
  throw SimulationStop{0, why};
}

}  // namespace qor::sim
