/*
 * Turns GBK text into code points and code points into glyph bitmaps, both by lookup in the
 * constant font tables. Neither step keeps state, and neither fails: bad bytes become a
 * replacement character, and a code point without a page gets glyph 0.
 */
#include "sim/devices/display_module/font_renderer.h"

#include <algorithm>

#include "sim/devices/display_module/font_table.h"

namespace qor::sim {
namespace {

namespace table = font_table;

constexpr std::uint8_t kAsciiEnd = 0x80;

}  // namespace

Glyph FontRenderer::glyph(char32_t code_point) const {
  std::size_t number = 0;
  const std::size_t page = code_point / table::kPageSize;
  if (page < table::kPages && table::kPageStart[page] != table::kNoPage) {
    // Two-stage lookup: the page's start entry picks a block of glyph numbers, and the remainder
    // picks one within it.
    number = table::kPageGlyphs[table::kPageStart[page] * table::kPageSize + code_point % table::kPageSize];
  }
  Glyph glyph;
  glyph.width = table::kGlyphWidths[number];
  std::copy_n(table::kGlyphRows + number * table::kRowsPerGlyph, table::kRowsPerGlyph, glyph.rows.begin());
  return glyph;
}

void FontRenderer::decode_gbk(const std::uint8_t* text, std::size_t length, std::vector<char32_t>& out) const {
  out.clear();
  for (std::size_t i = 0; i < length;) {
    const std::uint8_t lead = text[i];
    if (lead < kAsciiEnd) {
      out.push_back(lead);
      ++i;
      continue;
    }
    const bool lead_ok = lead >= table::kGbkLeadFirst && lead <= table::kGbkLeadLast;
    const std::uint8_t trail = i + 1 < length ? text[i + 1] : 0;
    const bool trail_ok = i + 1 < length && trail >= table::kGbkTrailFirst && trail <= table::kGbkTrailLast &&
                          trail != table::kGbkNoTrail;
    // Only one byte is skipped, so the byte after a bad lead is decoded afresh and an ASCII
    // character there survives. A lead byte at the very end also lands here.
    if (!lead_ok || !trail_ok) {
      out.push_back(table::kReplacement);
      ++i;
      continue;
    }
    out.push_back(
        table::kGbkToUnicode[(lead - table::kGbkLeadFirst) * table::kGbkTrails + (trail - table::kGbkTrailFirst)]);
    i += 2;
  }
}

}  // namespace qor::sim
