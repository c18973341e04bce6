#pragma once
// What the display module shows, for screenshots, the window and tests. The
// display module model implements it; the board hands it out.

#include <cstdint>
#include <vector>

namespace qor::sim {

struct PanelRect {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive; x1 < x0 means empty
  bool empty() const { return x1 < x0 || y1 < y0; }
};

class PanelView {
 public:
  virtual ~PanelView() = default;
  // Size of the image as displayed, in pixels.
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The image as displayed: the frame buffer, or the self-test pattern while it
  // is on, dimmed by the backlight level. RGB565, row by row from the top left.
  virtual void displayed(std::vector<std::uint16_t>& image) const = 0;
  // The raw frame buffer, RGB565, row by row.
  virtual const std::vector<std::uint16_t>& frame_buffer() const = 0;
  // The area whose displayed pixels may have changed since the last call.
  virtual PanelRect take_dirty() = 0;
};

}  // namespace qor::sim
