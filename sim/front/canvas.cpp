/*
 * Draws into a row-by-row pixel buffer. Frames, glyphs and the scaled panel image are all broken
 * down into rectangles for fill(), which is the one place that clips and writes pixels after
 * construction. Text arrives as code points, which decode_utf8 produces from UTF-8, and drawing it
 * returns the x where it stopped so that callers can continue on the same line.
 */
#include "sim/front/canvas.h"

#include <algorithm>

#include "sim/front/png_writer.h"

namespace qor::sim {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kGlyphRows = 16;
constexpr int kGlyphTopBit = 15;

// Lead byte: how many bytes follow and the bits it carries.
bool utf8_lead(unsigned char byte, int& follow, char32_t& code) {
  if (byte < 0x80) {
    follow = 0;
    code = byte;
  } else if ((byte & 0xE0) == 0xC0) {
    follow = 1;
    code = byte & 0x1Fu;
  } else if ((byte & 0xF0) == 0xE0) {
    follow = 2;
    code = byte & 0x0Fu;
  } else if ((byte & 0xF8) == 0xF0) {
    follow = 3;
    code = byte & 0x07u;
  } else {
    // Continuation bytes (0x80 to 0xBF) and 0xF8 upwards cannot start a sequence.
    return false;
  }
  return true;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  // Smallest code point that needs each number of following bytes. The bytes C0 80 decode to 0,
  // which is below 0x80 and so rejected as over-long.
  constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    int follow = 0;
    char32_t code = 0;
    if (!utf8_lead(static_cast<unsigned char>(text[i]), follow, code)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    bool good = true;
    for (int k = 0; k < follow; ++k, ++next) {
      if (next >= text.size() || (static_cast<unsigned char>(text[next]) & 0xC0) != 0x80) {
        good = false;
        break;
      }
      code = (code << 6) | (static_cast<unsigned char>(text[next]) & 0x3Fu);
    }
    // Over-long forms, surrogates and values past Unicode are malformed too.
    good = good && code >= kSmallest[follow] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    out.push_back(good ? code : kReplacement);
    // After a malformed sequence only its first byte is skipped, so valid text behind it survives:
    // E2 82 41 gives two replacement characters and then "A".
    i = good ? next : i + 1;
  }
  return out;
}

Canvas::Canvas(int width, int height, std::uint32_t color)
    : width_(width),
      height_(height),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), color) {}

LayoutRect Canvas::clipped(const LayoutRect& rect) const {
  const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
  const int x1 = std::min(rect.x + rect.w, width_), y1 = std::min(rect.y + rect.h, height_);
  // Width or height comes out negative for a rectangle outside the canvas: x 120, w 10 on a canvas
  // 100 wide gives 100 - 120 = -20. Callers have to test empty() before using the result.
  return {x0, y0, x1 - x0, y1 - y0};
}

void Canvas::fill(const LayoutRect& rect, std::uint32_t color) {
  const LayoutRect r = clipped(rect);
  if (r.empty()) return;
  for (int y = r.y; y < r.y + r.h; ++y)
    std::fill_n(pixels_.begin() + static_cast<std::ptrdiff_t>(index(r.x, y)), r.w, color);
}

// The four bars lie inside the rectangle and overlap at the corners, which is harmless because
// they share one opaque colour.
void Canvas::frame(const LayoutRect& rect, int thickness, std::uint32_t color) {
  fill({rect.x, rect.y, rect.w, thickness}, color);
  fill({rect.x, rect.y + rect.h - thickness, rect.w, thickness}, color);
  fill({rect.x, rect.y, thickness, rect.h}, color);
  fill({rect.x + rect.w - thickness, rect.y, thickness, rect.h}, color);
}

int Canvas::text(const FontRenderer& fonts, std::u32string_view text, int x, int y, int scale, std::uint32_t color,
                 int right) {
  for (char32_t code : text) {
    const Glyph& glyph = fonts.glyph(code);
    // Stops at the first glyph that would cross the limit; no glyph is drawn in part there, and no
    // narrower one after it is tried.
    if (x + glyph.width * scale > right) break;
    for (int row = 0; row < kGlyphRows; ++row) {
      const std::uint16_t bits = glyph.rows[static_cast<std::size_t>(row)];
      for (int column = 0; column < glyph.width; ++column) {
        // The leftmost column is the top bit of the row, so a glyph 8 wide uses bits 15 to 8.
        if (((bits >> (kGlyphTopBit - column)) & 1u) != 0) {
          fill({x + column * scale, y + row * scale, scale, scale}, color);
        }
      }
    }
    x += glyph.width * scale;
  }
  return x;
}

void Canvas::blit(const std::vector<std::uint16_t>& rgb565, int width, int height, const LayoutRect& at, int scale) {
  // An image whose size does not match is not drawn at all, since the loops below would read past
  // its end or mix up its rows.
  if (rgb565.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return;
  for (int py = 0; py < height; ++py) {
    for (int px = 0; px < width; ++px) {
      // Only the corner of `at` is used; the area covered follows from the image and the scale, so
      // 240 x 320 at scale 2 fills 480 x 640.
      fill({at.x + px * scale, at.y + py * scale, scale, scale},
           widen_rgb565(
               rgb565[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)]));
    }
  }
}

std::vector<std::uint8_t> Canvas::rgb888() const {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(pixels_.size() * 3);
  for (std::uint32_t pixel : pixels_) {
    // Each cast keeps the low eight bits, so 0x1E4A2E becomes 1E, 4A, 2E.
    rgb.push_back(static_cast<std::uint8_t>(pixel >> 16));
    rgb.push_back(static_cast<std::uint8_t>(pixel >> 8));
    rgb.push_back(static_cast<std::uint8_t>(pixel));
  }
  return rgb;
}

}  // namespace qor::sim
