/*
 * Builds the bytes that follow a display command code. Each builder starts from an empty payload
 * and appends its fields, with length serving as both write position and final size, so the order
 * of the calls is the layout on the wire. The largest fixed layout takes 11 of the 100 bytes; text
 * can be longer and is cut before it is copied.
 */
#include "Driver/display_payload.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr u16 kPositionBytes = 4;
// 100 - 4 - 1 = 95 text bytes; the spare byte stays zero and terminates the text inside the
// buffer.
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
    // A lead byte at the very end has no partner and counts as one byte, so the walk cannot pass
    // n.
    const bool double_byte = lead >= kGbkLeadFirst && lead <= kGbkLeadLast && kept + 1 < n;
    const std::size_t step = double_byte ? 2 : 1;
    // With 94 bytes kept and a limit of 95, a double-byte character would reach 96, so the prefix
    // ends at 94.
    if (kept + step > limit) break;
    kept += step;
  }
  return kept;
}

// Start and end corner, the first fields of the line and rectangle commands.
DisplayPayload corners_payload(u16 xs, u16 ys, u16 xe, u16 ye) {
  DisplayPayload payload;
  payload.u16_field(xs);
  payload.u16_field(ys);
  payload.u16_field(xe);
  payload.u16_field(ye);
  return payload;
}

}  // namespace

DisplayPayload::DisplayPayload() = default;

void DisplayPayload::u16_field(u16 value) {
  // Shifting fixes the order whatever the processor's own: 0x1234 becomes 0x12, 0x34.
  bytes[length++] = static_cast<u8>(value >> 8);
  bytes[length++] = static_cast<u8>(value & 0xFF);
}

void DisplayPayload::u8_field(u8 value) { bytes[length++] = value; }

// The 95-byte limit counts on an empty payload, with the position in bytes 0..3. The word must not
// be null, since its length is measured at once.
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

DisplayPayload font_property_payload(u16 word_distance, u16 line_distance, u8 displaymode, u16 fontcolor,
                                     u16 backgroundcolor) {
  DisplayPayload payload;
  payload.u16_field(word_distance);
  payload.u16_field(line_distance);
  payload.u8_field(displaymode);
  payload.u16_field(fontcolor);
  payload.u16_field(backgroundcolor);
  return payload;
}

DisplayPayload point_line_payload(u16 xs, u16 ys, u16 xe, u16 ye, u8 width, u32 color) {
  DisplayPayload payload = corners_payload(xs, ys, xe, ye);
  payload.u8_field(width);
  payload.u16_field(static_cast<u16>(color));
  return payload;
}

DisplayPayload circle_payload(u16 x, u16 y, u16 r, u32 color) {
  DisplayPayload payload;
  payload.u16_field(x);
  payload.u16_field(y);
  payload.u16_field(r);
  payload.u16_field(static_cast<u16>(color));
  return payload;
}

DisplayPayload rectangles_payload(u16 xs, u16 ys, u16 xe, u16 ye, u32 color) {
  DisplayPayload payload = corners_payload(xs, ys, xe, ye);
  payload.u16_field(static_cast<u16>(color));
  return payload;
}
