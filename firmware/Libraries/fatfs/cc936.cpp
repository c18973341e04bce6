// Code page 936 (GBK) conversion and UTF-16 case folding for long names.
#include <cstddef>

#include "ff.h"

#include "cc936_tables.h"  // generated at build time from iconv

namespace {

constexpr WCHAR kAsciiEnd = 0x80;
constexpr UINT kPairs936 = sizeof(kOem2Uni) / sizeof(kOem2Uni[0]) / 2;
static_assert(sizeof(kUni2Oem) == sizeof(kOem2Uni), "both directions hold the same pairs");

// Bisection over a table of (key, value) pairs sorted by key.
WCHAR lookup(const WORD* table, UINT pairs, WCHAR key) {
  UINT lo = 0, hi = pairs;
  while (lo < hi) {
    UINT mid = lo + (hi - lo) / 2;
    WCHAR k = table[std::size_t{mid} * 2];
    if (k == key) return table[std::size_t{mid} * 2 + 1];
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return 0;
}

// Lower-case ranges and how each maps to upper case.
enum class Fold : BYTE {
  Offset,  // upper = lower - delta
  Pairs,   // alternating upper/lower pairs; the odd (delta 1) or even (delta 0) member is lower
};
struct CaseRange {
  WCHAR first, last;
  Fold kind;
  WORD delta;
};
// Latin, Greek, Cyrillic, roman numerals, circled and full-width letters:
// the scripts that GBK names can carry with a case.
constexpr CaseRange kCaseRanges[] = {
    {0x0061, 0x007A, Fold::Offset, 0x20},                                    // a-z
    {0x00E0, 0x00F6, Fold::Offset, 0x20},                                    // Latin-1 letters
    {0x00F8, 0x00FE, Fold::Offset, 0x20}, {0x0100, 0x012F, Fold::Pairs, 1},  // Latin Extended-A, even upper / odd lower
    {0x0132, 0x0137, Fold::Pairs, 1},     {0x0139, 0x0148, Fold::Pairs, 0},  // odd upper / even lower
    {0x014A, 0x0177, Fold::Pairs, 1},     {0x0179, 0x017E, Fold::Pairs, 0},
    {0x01CD, 0x01DC, Fold::Pairs, 0},                                            // pinyin vowels with caron
    {0x03B1, 0x03C1, Fold::Offset, 0x20},                                        // Greek
    {0x03C3, 0x03CB, Fold::Offset, 0x20}, {0x0430, 0x044F, Fold::Offset, 0x20},  // Cyrillic
    {0x0450, 0x045F, Fold::Offset, 0x50}, {0x2170, 0x217F, Fold::Offset, 0x10},  // small roman numerals
    {0x24D0, 0x24E9, Fold::Offset, 0x1A},                                        // circled small letters
    {0xFF41, 0xFF5A, Fold::Offset, 0x20},                                        // full-width a-z
};
constexpr WCHAR kSmallYDiaeresis = 0x00FF, kCapitalYDiaeresis = 0x0178;
constexpr WCHAR kFinalSigma = 0x03C2, kCapitalSigma = 0x03A3;

}  // namespace

WCHAR ff_convert(WCHAR chr, UINT dir) {
  if (chr < kAsciiEnd) return chr;
  return dir ? lookup(kOem2Uni, kPairs936, chr) : lookup(kUni2Oem, kPairs936, chr);
}

WCHAR ff_wtoupper(WCHAR chr) {
  if (chr == kSmallYDiaeresis) return kCapitalYDiaeresis;
  if (chr == kFinalSigma) return kCapitalSigma;
  for (const CaseRange& r : kCaseRanges) {
    if (chr < r.first || chr > r.last) continue;
    if (r.kind == Fold::Offset) return static_cast<WCHAR>(chr - r.delta);
    // Pairs: the member with the lower-case parity steps down by one.
    return ((chr & 1) == r.delta) ? static_cast<WCHAR>(chr - 1) : chr;
  }
  return chr;
}
