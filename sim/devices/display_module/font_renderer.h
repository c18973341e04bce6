#pragma once
// The display module's built-in fonts: GBK text decoded to Unicode and drawn
// from GNU Unifont glyphs (8 x 16 half-width, 16 x 16 full-width), scaled to
// the 16, 24 and 32 pixel fonts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::sim {

struct Glyph {
  int width = 0;                     // 8 or 16 columns; 0: no glyph for this code point
  std::array<std::uint16_t, 16> rows{};  // bit 15 is the leftmost column
};

class FontRenderer {
 public:
  static constexpr const char* kDefaultFontPath = "/usr/share/unifont/unifont.hex";

  explicit FontRenderer(std::string path = kDefaultFontPath) : path_(std::move(path)) {}
  ~FontRenderer();
  FontRenderer(const FontRenderer&) = delete;
  FontRenderer& operator=(const FontRenderer&) = delete;

  // Loads the glyph file on first use; on failure returns false with a one-line reason.
  bool ensure_loaded(std::string& error);
  // The glyph of a Basic Multilingual Plane code point, or the replacement glyph.
  const Glyph& glyph(char32_t code_point) const;

  // Decodes GBK bytes: ASCII as is, double-byte characters through the system's
  // converter; a malformed sequence becomes U+FFFD.
  std::vector<char32_t> decode_gbk(const std::uint8_t* text, std::size_t length);

 private:
  std::string path_;
  bool loaded_ = false;
  std::vector<Glyph> glyphs_;  // indexed by code point, 0x0000..0xFFFF
  void* iconv_ = nullptr;      // iconv_t, GBK to UTF-32LE
};

}  // namespace qor::sim
