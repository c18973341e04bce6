// Converts GNU Unifont's .hex glyphs into the display module's font tables
// (sim/devices/display_module/font_table.h): the glyphs of ASCII, of every
// character GBK decodes to and of U+FFFD, and the GBK decoding itself, as the
// host's iconv converts each double-byte code.
//
// usage: qor-font-table UNIFONT.hex OUTPUT.cpp

#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/devices/display_module/font_table.h"

namespace {

namespace table = qor::sim::font_table;

constexpr std::uint32_t kPlaneSize = 0x10000;
constexpr char32_t kAsciiEnd = 0x80;

struct HexGlyph {
  int width = 0;  // 0: the file has none
  std::array<std::uint16_t, table::kRowsPerGlyph> rows{};
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line of the .hex format: the code point in hex, a colon, then 32 (8 wide)
// or 64 (16 wide) hex digits. Glyphs beyond the Basic Multilingual Plane are skipped.
bool parse_line(const std::string& line, std::vector<HexGlyph>& glyphs) {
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
  if (digits != 32 && digits != 64) return false;
  if (code >= kPlaneSize) return true;
  HexGlyph glyph;
  glyph.width = digits == 32 ? 8 : 16;
  const std::size_t per_row = digits / table::kRowsPerGlyph;
  for (std::size_t row = 0; row < table::kRowsPerGlyph; ++row) {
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

bool read_glyphs(const std::string& path, std::vector<HexGlyph>& glyphs, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the GNU Unifont glyphs " + path + " (install the Debian package unifont)";
    return false;
  }
  glyphs.assign(kPlaneSize, HexGlyph{});
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && !parse_line(line, glyphs)) {
      error = path + ":" + std::to_string(number) + ": not a Unifont glyph line";
      return false;
    }
  }
  if (glyphs[table::kReplacement].width == 0) {
    error = path + ": no replacement glyph U+FFFD";
    return false;
  }
  return true;
}

// Each double-byte code converted on its own, from the converter's initial state.
bool decode_gbk(std::vector<char32_t>& decoded, std::string& error) {
  iconv_t converter = iconv_open("UTF-32LE", "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    error = "the system's iconv has no GBK converter";
    return false;
  }
  decoded.assign(table::kGbkCodes, table::kReplacement);
  for (unsigned lead = table::kGbkLeadFirst; lead <= table::kGbkLeadLast; ++lead) {
    for (unsigned trail = table::kGbkTrailFirst; trail <= table::kGbkTrailLast; ++trail) {
      if (trail == table::kGbkNoTrail) continue;
      char in_bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      unsigned char out_bytes[8] = {};
      char* in_ptr = in_bytes;
      char* out_ptr = reinterpret_cast<char*>(out_bytes);
      std::size_t in_left = sizeof in_bytes, out_left = sizeof out_bytes;
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
      const std::size_t done = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
      if (done == static_cast<std::size_t>(-1) || out_left != sizeof out_bytes - 4) continue;
      decoded[(lead - table::kGbkLeadFirst) * table::kGbkTrails + (trail - table::kGbkTrailFirst)] =
          static_cast<char32_t>(out_bytes[0] | (out_bytes[1] << 8) | (out_bytes[2] << 16) |
                                (static_cast<std::uint32_t>(out_bytes[3]) << 24));
    }
  }
  iconv_close(converter);
  return true;
}

void write_array(std::FILE* out, const char* declaration, const std::vector<std::uint32_t>& values,
                 const char* format) {
  std::fprintf(out, "%s = {", declaration);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::fputs(i % 16 == 0 ? "\n   " : "", out);
    std::fprintf(out, format, values[i]);
  }
  std::fputs("\n};\n\n", out);
}

bool write_table(const std::string& path, const std::vector<HexGlyph>& glyphs, const std::vector<char32_t>& gbk,
                 std::string& error) {
  // The code points the module can be asked to draw, with a glyph in the file.
  std::set<char32_t> wanted;
  for (char32_t code = 0; code < kAsciiEnd; ++code) wanted.insert(code);
  for (char32_t code : gbk) wanted.insert(code);
  std::vector<std::uint32_t> widths = {static_cast<std::uint32_t>(glyphs[table::kReplacement].width)};
  std::vector<std::uint32_t> rows(glyphs[table::kReplacement].rows.begin(), glyphs[table::kReplacement].rows.end());
  std::map<char32_t, std::uint32_t> number_of;
  for (char32_t code : wanted) {
    if (code >= kPlaneSize || code == table::kReplacement || glyphs[code].width == 0) continue;
    number_of[code] = static_cast<std::uint32_t>(widths.size());
    widths.push_back(static_cast<std::uint32_t>(glyphs[code].width));
    rows.insert(rows.end(), glyphs[code].rows.begin(), glyphs[code].rows.end());
  }
  std::vector<std::uint32_t> page_start(table::kPages, table::kNoPage);
  std::vector<std::uint32_t> page_glyphs;
  for (std::size_t page = 0; page < table::kPages; ++page) {
    const auto first = number_of.lower_bound(static_cast<char32_t>(page * table::kPageSize));
    if (first == number_of.end() || first->first >= (page + 1) * table::kPageSize) continue;
    page_start[page] = static_cast<std::uint32_t>(page_glyphs.size() / table::kPageSize);
    for (std::size_t low = 0; low < table::kPageSize; ++low) {
      const auto found = number_of.find(static_cast<char32_t>(page * table::kPageSize + low));
      page_glyphs.push_back(found == number_of.end() ? 0 : found->second);
    }
  }
  if (widths.size() > 0xFFFF || page_glyphs.size() / table::kPageSize >= table::kNoPage) {
    error = "too many glyphs for 16-bit glyph numbers";
    return false;
  }

  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    error = "cannot write " + path;
    return false;
  }
  std::fprintf(out,
               "// Generated by qor-font-table (tools/font_table) from GNU Unifont and iconv; do not edit.\n"
               "// %zu glyphs.\n#include \"sim/devices/display_module/font_table.h\"\n\n"
               "namespace qor::sim::font_table {\n\n",
               widths.size());
  write_array(out, "const char32_t kGbkToUnicode[kGbkCodes]", std::vector<std::uint32_t>(gbk.begin(), gbk.end()),
              " 0x%04X,");
  write_array(out, "const std::uint16_t kPageStart[kPages]", page_start, " 0x%04X,");
  write_array(out, "const std::uint16_t kPageGlyphs[]", page_glyphs, " %u,");
  write_array(out, "const std::uint8_t kGlyphWidths[]", widths, " %u,");
  write_array(out, "const std::uint16_t kGlyphRows[]", rows, " 0x%04X,");
  std::fputs("}  // namespace qor::sim::font_table\n", out);
  if (std::fclose(out) != 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qor-font-table UNIFONT.hex OUTPUT.cpp\n");
    return 2;
  }
  std::vector<HexGlyph> glyphs;
  std::vector<char32_t> gbk;
  std::string error;
  if (!read_glyphs(argv[1], glyphs, error) || !decode_gbk(gbk, error) || !write_table(argv[2], glyphs, gbk, error)) {
    std::fprintf(stderr, "qor-font-table: %s\n", error.c_str());
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
