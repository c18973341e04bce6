#include "Driver/display_payload.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr u16 kPositionBytes = 4;
constexpr std::size_t kMaxTextBytes = DisplayPayload::kSize - kPositionBytes - 1;
// Lead bytes of GBK double-byte characters.
constexpr u8 kGbkLeadFirst = 0x81;
constexpr u8 kGbkLeadLast = 0xFE;

// Longest prefix of `text` (n bytes) within `limit` bytes that does not split a
// GBK double-byte character.
std::size_t gbk_prefix(const char* text, std::size_t n, std::size_t limit) {
  std::size_t kept = 0;
  while (kept < n) {
    const u8 lead = static_cast<u8>(text[kept]);
    const bool double_byte = lead >= kGbkLeadFirst && lead <= kGbkLeadLast && kept + 1 < n;
    const std::size_t step = double_byte ? 2 : 1;
    if (kept + step > limit) break;
    kept += step;
  }
  return kept;
}

}  // namespace

DisplayPayload::DisplayPayload() : length(0) { std::memset(bytes, 0, sizeof bytes); }

void DisplayPayload::u16_field(u16 value) {
  bytes[length++] = static_cast<u8>(value >> 8);
  bytes[length++] = static_cast<u8>(value & 0xFF);
}

void DisplayPayload::u8_field(u8 value) { bytes[length++] = value; }

void DisplayPayload::text(u16 x, u16 y, const char* word) {
  u16_field(x);
  u16_field(y);
  std::size_t n = std::strlen(word);
  if (n > kMaxTextBytes) {
    const std::size_t kept = gbk_prefix(word, n, kMaxTextBytes);
    printf("text of %d bytes cut to %d\r\n", static_cast<int>(n), static_cast<int>(kept));
    n = kept;
  }
  std::memcpy(bytes + length, word, n);
  length = static_cast<u16>(length + n);
}
