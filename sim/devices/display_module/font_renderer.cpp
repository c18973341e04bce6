#include "sim/devices/display_module/font_renderer.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qor::sim {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kPlaneSize = 0x10000;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line of the .hex format: the code point in hex, a colon, then 32 (8 wide) or 64 (16 wide) hex digits.
bool parse_line(const std::string& line, std::vector<Glyph>& glyphs) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 6) return false;
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    const int d = hex_digit(line[i]);
    if (d < 0) return false;
    code = code * 16 + static_cast<std::uint32_t>(d);
  }
  std::size_t digits = line.size() - colon - 1;
  while (digits > 0 && (line[colon + digits] == '\r' || line[colon + digits] == ' ')) --digits;
  if (code >= kPlaneSize || (digits != 32 && digits != 64)) return digits == 32 || digits == 64;
  Glyph glyph;
  glyph.width = digits == 32 ? 8 : 16;
  const std::size_t per_row = digits / 16;
  for (std::size_t row = 0; row < 16; ++row) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < per_row; ++k) {
      const int d = hex_digit(line[colon + 1 + row * per_row + k]);
      if (d < 0) return false;
      bits = bits * 16 + static_cast<std::uint32_t>(d);
    }
    glyph.rows[row] = static_cast<std::uint16_t>(glyph.width == 8 ? bits << 8 : bits);
  }
  glyphs[code] = glyph;
  return true;
}

}  // namespace

FontRenderer::~FontRenderer() {
  if (iconv_ != nullptr) iconv_close(static_cast<iconv_t>(iconv_));
}

bool FontRenderer::ensure_loaded(std::string& error) {
  if (loaded_) return true;
  std::ifstream in(path_);
  if (!in) {
    error = "cannot read the GNU Unifont glyphs " + path_ + " (install the Debian package unifont)";
    return false;
  }
  glyphs_.assign(kPlaneSize, Glyph{});
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    if (!parse_line(line, glyphs_)) {
      error = path_ + ":" + std::to_string(number) + ": not a Unifont glyph line";
      return false;
    }
  }
  if (glyphs_[kReplacement].width == 0) {
    error = path_ + ": no replacement glyph U+FFFD";
    return false;
  }
  iconv_t converter = iconv_open("UTF-32LE", "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    error = "the system's iconv has no GBK converter";
    return false;
  }
  iconv_ = converter;
  loaded_ = true;
  return true;
}

const Glyph& FontRenderer::glyph(char32_t code_point) const {
  if (code_point < kPlaneSize && glyphs_[code_point].width != 0) return glyphs_[code_point];
  return glyphs_[kReplacement];
}

std::vector<char32_t> FontRenderer::decode_gbk(const std::uint8_t* text, std::size_t length) {
  std::vector<char32_t> out;
  out.reserve(length);
  for (std::size_t i = 0; i < length;) {
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    const bool lead_ok = lead >= 0x81 && lead <= 0xFE;
    const bool trail_ok = i + 1 < length && text[i + 1] >= 0x40 && text[i + 1] <= 0xFE && text[i + 1] != 0x7F;
    if (!lead_ok || !trail_ok) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    char in_bytes[2] = {static_cast<char>(lead), static_cast<char>(text[i + 1])};
    unsigned char out_bytes[8] = {};
    char* in_ptr = in_bytes;
    char* out_ptr = reinterpret_cast<char*>(out_bytes);
    std::size_t in_left = 2, out_left = sizeof out_bytes;
    iconv(static_cast<iconv_t>(iconv_), nullptr, nullptr, nullptr, nullptr);
    const std::size_t done = iconv(static_cast<iconv_t>(iconv_), &in_ptr, &in_left, &out_ptr, &out_left);
    if (done == static_cast<std::size_t>(-1) || out_left != sizeof out_bytes - 4) {
      out.push_back(kReplacement);
    } else {
      out.push_back(static_cast<char32_t>(out_bytes[0] | (out_bytes[1] << 8) | (out_bytes[2] << 16) |
                                          (static_cast<std::uint32_t>(out_bytes[3]) << 24)));
    }
    i += 2;
  }
  return out;
}

}  // namespace qor::sim
