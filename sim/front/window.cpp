#include "sim/front/window.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "sim/core/stop.h"
#include "sim/front/png_writer.h"

namespace qor::sim {
namespace {

// How often the window looks at its events, in virtual time (about as often in
// wall time while the pacer keeps up).
constexpr Ticks kEventInterval = from_ms(2);
constexpr auto kFramePeriod = std::chrono::microseconds(16'667);  // 60 frames per second
constexpr auto kTitlePeriod = std::chrono::milliseconds(100);
// Until a display model is attached the window shows a black panel of this size.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 480;
constexpr int kMaxScale = 16;
// Room left on the screen for the window's frame and title bar when fitting the scale.
constexpr int kDecorationMargin = 64;
constexpr const char* kLogSource = "window";

// Bits of mode_held_/step_held_: which keyboard key holds the board key.
constexpr unsigned kByLetter = 1;
constexpr unsigned kByOther = 2;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The system's D-Bus library, which SDL's video start-up uses, keeps a buffer
// it never frees; the leak checker of the sanitizer build is told to let it be.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
#endif

std::unique_ptr<Window> Window::open(QorBoard& board, const RealtimePacer& pacer, WindowConfig config,
                                     std::string& error) {
  std::unique_ptr<Window> window(new Window(board, pacer, std::move(config)));
  if (!window->create(error)) return nullptr;
  window->arm();
  return window;
}

Window::Window(QorBoard& board, const RealtimePacer& pacer, WindowConfig config)
    : board_(board), pacer_(pacer), config_(std::move(config)) {}

Window::~Window() {
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  // SDL_Quit is left to the process exit: it would unload the X11 libraries that
  // the leak checker of the sanitizer build still needs to name their allocations.
}

bool Window::create(std::string& error) {
  // A software renderer: an 800 x 480 texture needs no GPU, and no vsync, so a
  // frame never waits for the display.
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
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
  if ((driver == "offscreen" || driver == "dummy" || driver == "evdev") && SDL_getenv("SDL_VIDEODRIVER") == nullptr) {
    error = "cannot open the window: no display to show it on (DISPLAY or WAYLAND_DISPLAY not usable)";
    return false;
  }
  const PanelView* panel = board_.panel();
  const bool sized = panel != nullptr && panel->width() > 0 && panel->height() > 0;
  const int width = sized ? panel->width() : kDefaultWidth;
  const int height = sized ? panel->height() : kDefaultHeight;
  scale_ = config_.scale ? *config_.scale : fit_scale(width, height);
  window_ = SDL_CreateWindow("qor-sim", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width * scale_,
                             height * scale_, SDL_WINDOW_SHOWN);
  if (window_ == nullptr) {
    error = std::string("cannot open the window: ") + SDL_GetError();
    return false;
  }
  renderer_ = SDL_CreateRenderer(window_, -1, 0);
  if (renderer_ == nullptr) {
    error = std::string("cannot draw into the window: ") + SDL_GetError();
    return false;
  }
  if (!resize(width, height)) {
    error = std::string("cannot make the panel texture: ") + SDL_GetError();
    return false;
  }
  update_title();
  present();
  return true;
}

int Window::fit_scale(int width, int height) const {
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return 1;
  const int by_width = usable.w / width;
  const int by_height = (usable.h - kDecorationMargin) / height;
  return std::clamp(std::min(by_width, by_height), 1, kMaxScale);
}

// Makes the texture (and the window) match a panel of this size; the next
// upload then covers the whole panel.
bool Window::resize(int width, int height) {
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
  texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB565, SDL_TEXTUREACCESS_STREAMING, width, height);
  if (texture_ == nullptr) return false;
  if (width != width_ || height != height_) {
    if (width_ != 0 && !config_.scale) scale_ = fit_scale(width, height);
    SDL_SetWindowSize(window_, width * scale_, height * scale_);
  }
  // The renderer maps panel pixels to the window and mouse positions back, even
  // when a window manager gives the window another size than asked for.
  SDL_RenderSetLogicalSize(renderer_, width, height);
  SDL_RenderSetIntegerScale(renderer_, SDL_TRUE);
  width_ = width;
  height_ = height;
  image_.assign(static_cast<std::size_t>(width) * height, 0);
  SDL_UpdateTexture(texture_, nullptr, image_.data(), width * 2);
  needs_present_ = true;
  return true;
}

void Window::arm() {
  board_.clock().schedule_in(kEventInterval, [this] {
    tick();
    arm();
  });
}

void Window::tick() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) handle(event);
  const auto wall = pacer_.wall_elapsed();
  if (wall - last_frame_ < kFramePeriod) return;
  last_frame_ = wall;
  follow_panel_size();
  upload_dirty();
  if (needs_present_) present();
  if (wall - last_title_ >= kTitlePeriod) {
    last_title_ = wall;
    update_title();
  }
}

void Window::follow_panel_size() {
  PanelView* panel = board_.panel();
  // A panel without a size yet has nothing to show.
  if (panel == nullptr || panel->width() <= 0 || panel->height() <= 0) return;
  if (!had_panel_ || panel->width() != width_ || panel->height() != height_) {
    had_panel_ = true;
    if (!resize(panel->width(), panel->height())) {
      board_.log().warn(kLogSource, std::string("cannot make the panel texture: ") + SDL_GetError());
      quit("the window failed");
    }
    panel->take_dirty();
    panel->displayed(image_);
    SDL_UpdateTexture(texture_, nullptr, image_.data(), width_ * 2);
  }
}

void Window::upload_dirty() {
  PanelView* panel = board_.panel();
  if (panel == nullptr || !had_panel_) return;
  PanelRect dirty = panel->take_dirty();
  dirty.x0 = std::max(dirty.x0, 0);
  dirty.y0 = std::max(dirty.y0, 0);
  dirty.x1 = std::min(dirty.x1, width_ - 1);
  dirty.y1 = std::min(dirty.y1, height_ - 1);
  if (dirty.empty()) return;
  panel->displayed(image_);
  if (image_.size() != static_cast<std::size_t>(width_) * height_) {
    board_.log().warn(kLogSource, "the panel image does not match its size; frame skipped");
    image_.assign(static_cast<std::size_t>(width_) * height_, 0);
    return;
  }
  const SDL_Rect rect{dirty.x0, dirty.y0, dirty.x1 - dirty.x0 + 1, dirty.y1 - dirty.y0 + 1};
  const std::size_t first = static_cast<std::size_t>(dirty.y0) * width_ + dirty.x0;
  SDL_UpdateTexture(texture_, &rect, image_.data() + first, width_ * 2);
  needs_present_ = true;
}

void Window::present() {
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
  SDL_RenderPresent(renderer_);
  needs_present_ = false;
}

void Window::update_title() {
  char title[256];
  const double ratio = pacer_.ratio();
  std::snprintf(title, sizeof title, "qor-sim | %s | %.3f s | %.2fx%s%s", config_.firmware.c_str(),
                to_seconds(board_.now()), ratio, pacer_.keeping_up() ? "" : " (cannot keep up)",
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
      break;
    case SDL_KEYDOWN:
      if (event.key.repeat == 0) on_key(event.key.keysym.sym, true);
      break;
    case SDL_KEYUP:
      on_key(event.key.keysym.sym, false);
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
    default:
      break;
  }
}

void Window::on_key(std::int32_t key, bool down) {
  auto hold = [&](Key board_key, unsigned& held, unsigned by) {
    const bool was = held != 0;
    held = down ? (held | by) : (held & ~by);
    if ((held != 0) != was) board_.keys().set(board_key, held != 0);
  };
  switch (key) {
    case SDLK_m:
      hold(Key::kMode, mode_held_, kByLetter);
      break;
    case SDLK_F1:
      hold(Key::kMode, mode_held_, kByOther);
      break;
    case SDLK_s:
      hold(Key::kStep, step_held_, kByLetter);
      break;
    case SDLK_SPACE:
      hold(Key::kStep, step_held_, kByOther);
      break;
    case SDLK_p:
      if (down) screenshot();
      break;
    case SDLK_q:
      if (down) quit("q pressed in the window");
      break;
    default:
      break;
  }
}

// A key held while the window loses the focus would never see its release.
void Window::release_all() {
  if (mode_held_ != 0) board_.keys().set(Key::kMode, false);
  if (step_held_ != 0) board_.keys().set(Key::kStep, false);
  mode_held_ = step_held_ = 0;
  if (finger_down_ && board_.touch_input() != nullptr) board_.touch_input()->finger_up();
  finger_down_ = false;
}

std::pair<int, int> Window::to_panel(int x, int y) const {
  // Positions arrive in panel pixels (the renderer's logical size). A drag may
  // leave the panel; the finger stays on the glass, at its edge.
  return {std::clamp(x, 0, width_ - 1), std::clamp(y, 0, height_ - 1)};
}

void Window::on_mouse_button(int x, int y, bool down) {
  TouchInput* touch = board_.touch_input();
  if (touch == nullptr) {
    if (down && !told_no_touch_) {
      board_.log().note(kLogSource, "no touch device is attached; the mouse is ignored");
      told_no_touch_ = true;
    }
    return;
  }
  if (down) {
    const auto [px, py] = to_panel(x, y);
    touch->finger_down(px, py);
    finger_down_ = true;
  } else if (finger_down_) {
    touch->finger_up();
    finger_down_ = false;
  }
}

void Window::on_mouse_motion(int x, int y) {
  TouchInput* touch = board_.touch_input();
  if (!finger_down_ || touch == nullptr) return;
  const auto [px, py] = to_panel(x, y);
  touch->finger_move(px, py);
}

void Window::screenshot() {
  // The panel as it is now (it may have changed since the last frame), else what the window shows.
  int width = width_, height = height_;
  std::vector<std::uint16_t> image(static_cast<std::size_t>(width) * height, 0);
  PanelView* panel = board_.panel();
  if (panel != nullptr && panel->width() > 0 && panel->height() > 0) {
    width = panel->width();
    height = panel->height();
    panel->displayed(image);
  }
  std::string path;
  std::error_code ignored;
  do {
    char name[32];
    std::snprintf(name, sizeof name, "window-%04d.png", next_screenshot_++);
    path = (std::filesystem::path(config_.out_dir) / name).string();
  } while (std::filesystem::exists(path, ignored));
  std::string error;
  if (image.size() != static_cast<std::size_t>(width) * height ||
      !write_png(path, width, height, rgb565_to_rgb888(image), error)) {
    board_.log().warn(kLogSource, "screenshot failed: " + (error.empty() ? path : error));
    return;
  }
  board_.log().note(kLogSource, "screenshot " + path);
}

void Window::quit(const char* why) {
  release_all();
  throw SimulationStop{0, why};
}

}  // namespace qor::sim
