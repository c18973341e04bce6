#pragma once
// A picture in memory that the window draws its board into: filled and framed
// rectangles, text in GNU Unifont glyphs scaled by whole numbers, and the panel
// image scaled in for a screenshot of the whole window. Pixels are 0x00RRGGBB.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/display_module/font_renderer.h"
#include "sim/front/board_layout.h"

namespace qor::sim {

// UTF-8 as code points; a malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

class Canvas {
 public:
  Canvas() = default;
  Canvas(int width, int height, std::uint32_t color);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }
  std::uint32_t at(int x, int y) const { return pixels_[index(x, y)]; }

  // Both clip to the canvas.
  void fill(const LayoutRect& rect, std::uint32_t color);
  void frame(const LayoutRect& rect, int thickness, std::uint32_t color);
  // Draws `text` with its top left at (x, y), each glyph pixel `scale` x `scale`,
  // cut at `right` (exclusive); returns the x after the last glyph drawn.
  int text(const FontRenderer& fonts, std::u32string_view text, int x, int y, int scale, std::uint32_t color,
           int right);
  // The panel's RGB565 image, `scale` canvas pixels per panel pixel, into `at`.
  void blit(const std::vector<std::uint16_t>& rgb565, int width, int height, const LayoutRect& at, int scale);

  // Row by row, three bytes a pixel, for PNG files.
  std::vector<std::uint8_t> rgb888() const;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x);
  }
  LayoutRect clipped(const LayoutRect& rect) const;

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

}  // namespace qor::sim
