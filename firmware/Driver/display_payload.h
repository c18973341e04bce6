#pragma once
// The command payloads both display stacks assemble: a zeroed 100-byte buffer,
// every field high byte first, and the position and text of the font commands.

#include "User/data_type.h"

struct DisplayPayload {
  static constexpr u16 kSize = 100;

  u8 bytes[kSize];
  u16 length;

  DisplayPayload();
  void u16_field(u16 value);
  void u8_field(u8 value);
  // x, y, then the text without its terminator. A text longer than 95 bytes
  // (position, text and terminator must fit the buffer) is cut to its longest
  // prefix that fits without splitting a GBK double-byte character, with one
  // console line.
  void text(u16 x, u16 y, const char* word);
};
