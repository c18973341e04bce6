/*
 * Turns display operations into transfers through the function pointers of lcd_transmit, so the
 * same code serves either bus width. Text and shape calls build a payload on the stack and pass it
 * to kv2z_sendcmddatas, while the solid fill sets a window and streams pixels. lcd_device_init has
 * to bind a transport first, because the unbound slots silently do nothing. Chip select stays low
 * from writecmd to writeendsign, so no other command may start in between.
 */
#include "Driver/Display_interface/lcd_cmd.h"

#include <cstdio>
#include <cstring>

#include "Driver/Display_interface/lcd_init.h"
#include "Driver/display_payload.h"

namespace {

constexpr std::size_t kIcNameBytes = 8;
constexpr u8 kSoftResetCode = 0x01;

// The three font sizes share this and differ only in the command code. The payload can live on the
// stack because the bus writes are finished when kv2z_sendcmddatas returns.
void send_text(u8 code, u16 x, u16 y, const char* word) {
  if (word == nullptr) return;
  DisplayPayload payload;
  payload.text(x, y, word);
  kv2z_sendcmddatas(code, payload.bytes, payload.length);
}

// One window edge: 0x2A or 0x2B with the first and last column or row.
void send_window_edge(u8 cmd, u16 first, u16 last) {
  WindowEdge edge = window_edge(first, last);
  lcd_transmit.writecmd(cmd);
  lcd_transmit.writedatas(edge.bytes, sizeof edge.bytes);
  lcd_transmit.writeendsign();
}

}  // namespace

void kv2z_sendcmddatas(u8 cmd, u8* data, u16 datalen) {
  lcd_transmit.writecmd(cmd);
  lcd_transmit.writedatas(data, datalen);
  lcd_transmit.writeendsign();
}

void kv2z_set_rotation_angle(u8 angle) { kv2z_sendcmddatas(CMD_ROTATION, &angle, 1); }

void kv2z_set_pwm(u8 bl) {
  u8 level[2] = {bl, 0};
  lcd_transmit.writecmd(CMD_CONTROL_BL);
  lcd_transmit.writedatas(level, 1);
  lcd_transmit.writeendsign();
}

void kv2z_set_display_window(u16 start_x, u16 start_y, u16 end_x, u16 end_y) {
  send_window_edge(CMD_SET_X, start_x, end_x);
  send_window_edge(CMD_SET_Y, start_y, end_y);
}

// The name is printed with at most its 8 characters, so a caller's buffer
// without a terminator behind them is never read past.
void kv2z_lcd_read_version(u8* version) {
  if (version == nullptr) return;
  lcd_transmit.readcmddatas(CMD_VERSION, version, 1);
  // The high nibble is printed before the dot and the low nibble after it: 0x12 shows as 1.2.
  printf("\r\n VERSION : %d.%d\r\n", version[0] >> 4, version[0] & 0x0F);
  lcd_transmit.readcmddatas(CMD_IC, version + 1, kIcNameBytes);
  printf("IC : %.*s \r\n", static_cast<int>(kIcNameBytes), reinterpret_cast<const char*>(version + 1));
}

void kv2z_set_selftest_mode(u8 state) { kv2z_sendcmddatas(CMD_SELF_TEST, &state, 1); }

void kv2z_soft_reset(void) {
  u8 code[2] = {kSoftResetCode, 0};
  kv2z_sendcmddatas(CMD_SOFT_RESET, code, 1);
}

void kv2z_set_font_initdata(u16 word_distance, u16 line_distance, u8 displaymode, u16 fontcolor, u16 backgroundcolor) {
  DisplayPayload payload = font_property_payload(word_distance, line_distance, displaymode, fontcolor, backgroundcolor);
  kv2z_sendcmddatas(FONT_PROPERTY_SETTING, payload.bytes, payload.length);
}

void kv2z_dispchar_usestandardfont_16x16(u16 x, u16 y, const char* word) { send_text(DISPLAY_16_16_FONT, x, y, word); }
void kv2z_dispchar_usestandardfont_24x24(u16 x, u16 y, const char* word) { send_text(DISPLAY_24_24_FONT, x, y, word); }
void kv2z_dispchar_usestandardfont_32x32(u16 x, u16 y, const char* word) { send_text(DISPLAY_32_32_FONT, x, y, word); }

void kv2z_draw_point_line_s(u16 xs, u16 ys, u16 xe, u16 ye, u8 width, u32 color) {
  DisplayPayload payload = point_line_payload(xs, ys, xe, ye, width, color);
  kv2z_sendcmddatas(DRAW_POINT_LINE, payload.bytes, payload.length);
}

void kv2z_draw_circle_s(u16 x, u16 y, u16 r, u32 color) {
  DisplayPayload payload = circle_payload(x, y, r, color);
  kv2z_sendcmddatas(DRAW_CIRCLE, payload.bytes, payload.length);
}

void kv2z_draw_rectangles_s(u16 xs, u16 ys, u16 xe, u16 ye, u32 color) {
  DisplayPayload payload = rectangles_payload(xs, ys, xe, ye, color);
  kv2z_sendcmddatas(DRAW_RECTANGLES, payload.bytes, payload.length);
}

// Here w and h are the last column and row, not sizes: x = 10 with w = 19 fills 10 columns, and w
// equal to x fills one.
void kv2z_lcd_fillcolor(u16 x, u16 y, u16 w, u16 h, u32 color) {
  // High byte first, as writepix expects; colour bits above the low 16 are dropped.
  u8 pixel[2] = {static_cast<u8>((color >> 8) & 0xFF), static_cast<u8>(color & 0xFF)};
  // Signed arithmetic makes reversed corners give a count of zero or less, so the loops send no
  // pixels instead of running on a wrapped, huge count.
  const int columns = static_cast<int>(w) - static_cast<int>(x) + 1;
  const int rows = static_cast<int>(h) - static_cast<int>(y) + 1;
  kv2z_set_display_window(x, y, w, h);
  lcd_transmit.writestartsign();
  for (int row = 0; row < rows; ++row) {
    // Two bytes per call suit both transports: the 16-bit bus packs them into one word, the 8-bit
    // bus makes two writes.
    for (int column = 0; column < columns; ++column) lcd_transmit.writepix(pixel, sizeof pixel);
  }
  lcd_transmit.writeendsign();
}
