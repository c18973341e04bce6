#pragma once
// The display module's built-in fonts: GBK text decoded to Unicode and drawn
// from GNU Unifont glyphs (8 x 16 half-width, 16 x 16 full-width), scaled to
// the 16, 24 and 32 pixel fonts. The glyphs and the decoding are tables built
// into the simulator (font_table.h), so nothing is loaded at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::sim {

struct Glyph {
  int width = 0;                         // 8 or 16 columns
  std::array<std::uint16_t, 16> rows{};  // bit 15 is the leftmost column
};

class FontRenderer {
 public:
  // The glyph of a code point: ASCII, what GBK decodes to, and U+FFFD, which
  // every other code point gets.
  Glyph glyph(char32_t code_point) const;

  // Decodes GBK bytes into `out`, replacing what it held: ASCII as is,
  // double-byte characters as the host's GBK converter maps them (when the
  // tables were built); a malformed or unmapped sequence becomes U+FFFD.
  void decode_gbk(const std::uint8_t* text, std::size_t length, std::vector<char32_t>& out) const;
};

}  // namespace qor::sim
