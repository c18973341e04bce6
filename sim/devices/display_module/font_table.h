#pragma once
// The display module's glyphs and GBK decoding as tables, generated at build
// time (tools/font_table) from GNU Unifont and the host's GBK converter. Only
// the code points the module can be asked to draw are there: ASCII, what GBK
// decodes to, and the replacement character U+FFFD.

#include <cstddef>
#include <cstdint>

namespace qor::sim::font_table {

// Double-byte GBK: a lead byte, then a trail byte (0x7F is no trail).
inline constexpr std::uint8_t kGbkLeadFirst = 0x81;
inline constexpr std::uint8_t kGbkLeadLast = 0xFE;
inline constexpr std::uint8_t kGbkTrailFirst = 0x40;
inline constexpr std::uint8_t kGbkTrailLast = 0xFE;
inline constexpr std::uint8_t kGbkNoTrail = 0x7F;
inline constexpr std::size_t kGbkTrails = kGbkTrailLast - kGbkTrailFirst + 1;
inline constexpr std::size_t kGbkCodes = (kGbkLeadLast - kGbkLeadFirst + 1) * kGbkTrails;

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::size_t kRowsPerGlyph = 16;
inline constexpr std::size_t kPageSize = 256;
inline constexpr std::size_t kPages = 256;  // the Basic Multilingual Plane
inline constexpr std::uint16_t kNoPage = 0xFFFF;

// The code point of GBK lead L, trail T at (L - kGbkLeadFirst) * kGbkTrails +
// (T - kGbkTrailFirst); U+FFFD where the converter maps none.
extern const char32_t kGbkToUnicode[kGbkCodes];
// Per page of 256 code points: its first entry in kPageGlyphs divided by
// kPageSize, or kNoPage for a page without glyphs.
extern const std::uint16_t kPageStart[kPages];
// Per code point of a page that has glyphs: its glyph number (0: none).
extern const std::uint16_t kPageGlyphs[];
// Per glyph: its width (8 or 16 columns) and kRowsPerGlyph rows, bit 15 the
// leftmost column. Glyph 0 is the replacement glyph.
extern const std::uint8_t kGlyphWidths[];
extern const std::uint16_t kGlyphRows[];

}  // namespace qor::sim::font_table
