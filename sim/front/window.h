#pragma once
// The virtual board in an SDL window: the panel as displayed, the mouse as a
// finger on the touch device, keys for KEY1/KEY2, screenshots. Driven from a
// periodic clock event, so it never blocks the simulation; frames are timed by
// the real-time pacer's wall clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/front/realtime_pacer.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace qor::sim {

struct WindowConfig {
  std::string firmware;      // "stack dt, link qspi, touch gt911", for the title
  std::optional<int> scale;  // none: the largest whole number that fits the screen
  std::string out_dir;       // screenshots go here
};

class Window {
 public:
  // Opens the window; on failure (no display, no SDL video) returns null with a one-line reason.
  static std::unique_ptr<Window> open(QorBoard& board, const RealtimePacer& pacer, WindowConfig config,
                                      std::string& error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  int scale() const { return scale_; }

 private:
  Window(QorBoard& board, const RealtimePacer& pacer, WindowConfig config);
  bool create(std::string& error);
  void arm();
  void tick();
  void handle(const SDL_Event& event);
  void on_key(std::int32_t key, bool down);
  void on_mouse_button(int x, int y, bool down);
  void on_mouse_motion(int x, int y);
  void release_all();
  void screenshot();
  [[noreturn]] void quit(const char* why);

  // Panel geometry and image.
  void follow_panel_size();
  bool resize(int width, int height);
  void upload_dirty();
  void present();
  void update_title();
  std::pair<int, int> to_panel(int x, int y) const;
  int fit_scale(int width, int height) const;

  QorBoard& board_;
  const RealtimePacer& pacer_;
  WindowConfig config_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int scale_ = 1;
  std::vector<std::uint16_t> image_;
  bool had_panel_ = false;
  bool needs_present_ = true;
  RealtimePacer::WallClock::duration last_frame_{};
  RealtimePacer::WallClock::duration last_title_{};

  // Input: which keyboard keys hold each board key, whether a finger is down.
  unsigned mode_held_ = 0;
  unsigned step_held_ = 0;
  bool finger_down_ = false;
  bool told_no_touch_ = false;
  int next_screenshot_ = 1;
};

}  // namespace qor::sim
