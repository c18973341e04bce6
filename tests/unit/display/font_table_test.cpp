// The display module's font tables, built from GNU Unifont and the host's GBK
// converter: every glyph and every GBK code as the sources give them, and the
// generator's errors for a glyph file it cannot use.

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/devices/display_module/font_renderer.h"
#include "sim/devices/display_module/font_table.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::sim::FontRenderer;
using qor::sim::Glyph;

// The glyphs of the file, read the plain way: code point -> width and rows.
std::map<char32_t, Glyph> unifont_glyphs() {
  std::map<char32_t, Glyph> glyphs;
  std::ifstream in(QOR_UNIFONT_HEX);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    const std::string bits = line.substr(colon + 1);
    const std::uint32_t code = static_cast<std::uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16));
    // Code points above 16 bits are left out of the map, so a later lookup of one falls back to
    // U+FFFD.
    if (code >= 0x10000) continue;
    Glyph glyph;
    // A glyph has 16 rows. 32 hex digits make 2 digits, or 8 pixels, per row; 64 digits make 4
    // digits, or 16 pixels.
    glyph.width = bits.size() == 32 ? 8 : 16;
    const std::size_t digits = bits.size() / 16;
    for (std::size_t row = 0; row < 16; ++row) {
      const auto value = static_cast<std::uint16_t>(std::stoul(bits.substr(row * digits, digits), nullptr, 16));
      // Narrow rows move to the high byte so that the leftmost pixel sits in bit 15 for both
      // widths: 0x18 becomes 0x1800.
      glyph.rows[row] = static_cast<std::uint16_t>(glyph.width == 8 ? value << 8 : value);
    }
    glyphs[code] = glyph;
  }
  return glyphs;
}

// What the C library's converter makes of one GBK code, or U+FFFD.
char32_t iconv_gbk(iconv_t converter, std::uint8_t lead, std::uint8_t trail) {
  char in_bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  char32_t out = 0;
  char* in_ptr = in_bytes;
  char* out_ptr = reinterpret_cast<char*>(&out);
  std::size_t in_left = 2, out_left = sizeof out;
  // A call with null buffers puts the converter back in its initial state, so a pair that failed
  // cannot affect the next one.
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  // Success means that exactly four bytes, one UTF-32 unit, were written. An error or a partly
  // filled output counts as unmapped.
  if (iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || out_left != 0) {
    return qor::sim::font_table::kReplacement;
  }
  return out;
}

// These are expectations, not assertions, so a wrong glyph is reported with its code point in hex
// and the sweep goes on.
void expect_same(const Glyph& got, const Glyph& expected, char32_t code) {
  EXPECT_EQ(got.width, expected.width) << std::hex << "U+" << static_cast<std::uint32_t>(code);
  EXPECT_EQ(got.rows, expected.rows) << std::hex << "U+" << static_cast<std::uint32_t>(code);
}

TEST(FontTable, EveryGbkCodeAndItsGlyphAsTheSourcesGiveThem) {
  const std::map<char32_t, Glyph> unifont = unifont_glyphs();
  // The lookup below calls at(0xFFFD), which throws if that glyph is absent. An unreadable glyph
  // file leaves the map empty and is caught here too.
  ASSERT_TRUE(unifont.count(0xFFFD)) << QOR_UNIFONT_HEX;
  const FontRenderer fonts;
  const auto glyph_or_replacement = [&](char32_t code) {
    const auto found = unifont.find(code);
    return found != unifont.end() ? found->second : unifont.at(0xFFFD);
  };
  for (char32_t code = 0; code < 0x80; ++code) expect_same(fonts.glyph(code), glyph_or_replacement(code), code);

  // Naming the byte order keeps a byte order mark out of the output, which would otherwise take
  // the single four-byte slot.
  iconv_t converter = iconv_open("UTF-32LE", "GBK");
  ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
  std::size_t mapped = 0;
  std::vector<char32_t> decoded;
  // The two loops cover 126 lead bytes and 190 trail bytes, 0x7F being left out: 23940 pairs.
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      const std::uint8_t bytes[] = {static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)};
      fonts.decode_gbk(bytes, sizeof bytes, decoded);
      const char32_t expected = iconv_gbk(converter, bytes[0], bytes[1]);
      // Comparing the whole vector also checks the length: a well-formed pair without a mapping
      // must give one U+FFFD for both bytes, not one per byte.
      ASSERT_EQ(decoded, std::vector<char32_t>{expected}) << std::hex << lead << " " << trail;
      mapped += expected != 0xFFFD;
      expect_same(fonts.glyph(expected), glyph_or_replacement(expected), expected);
    }
  }
  iconv_close(converter);
  // If the host's converter mapped next to nothing, the loop would mostly compare replacement with
  // replacement and still pass. The lower bound rules that out.
  EXPECT_GT(mapped, 20000u);
}

TEST(FontTable, CodePointsTheModuleCannotBeAskedForGetTheReplacement) {
  const FontRenderer fonts;
  const Glyph replacement = fonts.glyph(0xFFFD);
  // U+0E01 fits in 16 bits but has no GBK code, 0x10000 is the first value beyond 16 bits, and the
  // last value is the largest a char32_t can hold.
  for (const char32_t code : {char32_t{0x0E01}, char32_t{0x10000}, char32_t{0x1F600}, char32_t{0xFFFFFFFF}}) {
    expect_same(fonts.glyph(code), replacement, code);
  }
}

TEST(FontTable, MalformedGbkBecomesTheReplacementCharacter) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<char32_t> expected;
  };
  // A bad lead or a bad trail uses up one byte, and decoding resumes at the next: D6 30 gives
  // U+FFFD and then '0', so the ASCII byte is not swallowed.
  const Case cases[] = {
      {"lone lead at the end", {'A', 0xD6}, {'A', 0xFFFD}},
      {"0x80 is no lead", {0x80, 'B'}, {0xFFFD, 'B'}},
      {"0xFF is no lead", {0xFF, 0x41}, {0xFFFD, 'A'}},
      {"0x7F is no trail", {0xD6, 0x7F}, {0xFFFD, 0x7F}},
      {"a trail below 0x40", {0xD6, 0x30}, {0xFFFD, '0'}},
      {"two characters", {0xD6, 0xD0, 0xCE, 0xC4}, {0x4E2D, 0x6587}},
  };
  const FontRenderer fonts;
  // The vector starts with a stray 'x' and is reused between cases, which shows that decode_gbk
  // replaces the old content instead of appending to it.
  std::vector<char32_t> decoded = {'x'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fonts.decode_gbk(c.bytes.data(), c.bytes.size(), decoded);
    EXPECT_EQ(decoded, c.expected);
  }
}

// The generator on glyph files it cannot use: one line naming the file, no output left behind.
TEST(FontTableGenerator, RefusesAGlyphFileItCannotUse) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string message;
  };
  const qor::test::ScratchDir dir("font-table-test");
  const std::string hex = (dir / "glyphs.hex").string();
  const Case cases[] = {
      {"missing", nullptr, "cannot read the GNU Unifont glyphs " + hex + " (install the Debian package unifont)"},
      {"malformed", "0041:0000000000000000000000000000000000\nnonsense\n", hex + ":1: not a Unifont glyph line"},
      {"no replacement glyph", "0041:00000000000000000000000000000000\n", hex + ": no replacement glyph U+FFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is shared by the cases, so the file is removed first; the missing case then really
    // finds none.
    fs::remove(hex);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the generator starts.
    if (c.content != nullptr) std::ofstream(hex) << c.content;
    const fs::path output = dir / "table.cpp";
    const std::string command =
        "'" QOR_FONT_TABLE_TOOL "' '" + hex + "' '" + output.string() + "' 2> '" + (dir / "stderr").string() + "'";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. Requiring exactly 1 also tells a
    // refusal from a tool the shell could not find, which gives 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream err(dir / "stderr");
    std::stringstream text;
    text << err.rdbuf();
    EXPECT_EQ(text.str(), "qor-font-table: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
