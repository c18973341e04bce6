#pragma once
// The command payloads both display stacks assemble: a zeroed 100-byte buffer,
// every field high byte first, and the position and text of the font commands.

#include "User/data_type.h"

struct DisplayPayload {
  static constexpr u16 kSize = 100;

  u8 bytes[kSize]{};
  u16 length = 0;

  DisplayPayload();
  void u16_field(u16 value);
  void u8_field(u8 value);
  // x, y, then the text without its terminator. A text longer than 95 bytes
  // (position, text and terminator must fit the buffer) is cut to its longest
  // prefix that fits without splitting a GBK double-byte character, with one
  // console line.
  void text(u16 x, u16 y, const char* word);
};

// Payloads of the font and drawing commands, shared by both stacks. A colour
// passed as u32 is sent as its low 16 bits.
DisplayPayload font_property_payload(u16 word_distance, u16 line_distance, u8 displaymode, u16 fontcolor,
                                     u16 backgroundcolor);
DisplayPayload point_line_payload(u16 xs, u16 ys, u16 xe, u16 ye, u8 width, u32 color);
DisplayPayload circle_payload(u16 x, u16 y, u16 r, u32 color);
DisplayPayload rectangles_payload(u16 xs, u16 ys, u16 xe, u16 ye, u32 color);

// One window edge of CMD_SET_X or CMD_SET_Y: first and last column (or row), inclusive.
struct WindowEdge {
  u8 bytes[4];
};

inline WindowEdge window_edge(u16 first, u16 last) {
  return {{static_cast<u8>(first >> 8), static_cast<u8>(first & 0xFF), static_cast<u8>(last >> 8),
           static_cast<u8>(last & 0xFF)}};
}
