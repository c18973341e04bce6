#pragma once
// Command front-end of the transmit-interface stack: the module's command set
// assembled from the transfer primitives of lcd_transmit. Every command is one
// writecmd, one writedatas with the whole payload and one writeendsign. Main
// loop only; commands must not interleave.

#include "Driver/display_colors.h"
#include "User/data_type.h"

// Command `cmd` with `datalen` parameter bytes (0 sends the command alone).
void kv2z_sendcmddatas(u8 cmd, u8* data, u16 datalen);
void kv2z_set_rotation_angle(u8 angle);
void kv2z_set_pwm(u8 bl);
// Window of the next pixel stream, inclusive corners.
void kv2z_set_display_window(u16 start_x, u16 start_y, u16 end_x, u16 end_y);
// Reads the version into version[0] and the 8-character controller name into
// version[1..8] and prints both. The caller's buffer holds at least 9 bytes.
void kv2z_lcd_read_version(u8* version);
void kv2z_set_selftest_mode(u8 state);
void kv2z_soft_reset(void);
void kv2z_set_font_initdata(u16 word_distance, u16 line_distance, u8 displaymode, u16 fontcolor, u16 backgroundcolor);
// Text at (x, y); a null text sends nothing, a text over 95 bytes is cut to 95
// (never inside a GBK character) with a console line.
void kv2z_dispchar_usestandardfont_16x16(u16 x, u16 y, const char* word);
void kv2z_dispchar_usestandardfont_24x24(u16 x, u16 y, const char* word);
void kv2z_dispchar_usestandardfont_32x32(u16 x, u16 y, const char* word);
void kv2z_draw_point_line_s(u16 xs, u16 ys, u16 xe, u16 ye, u8 width, u32 color);
void kv2z_draw_circle_s(u16 x, u16 y, u16 r, u32 color);
void kv2z_draw_rectangles_s(u16 xs, u16 ys, u16 xe, u16 ye, u32 color);
// One colour over the inclusive rectangle (x, y)..(w, h), as a pixel stream.
void kv2z_lcd_fillcolor(u16 x, u16 y, u16 w, u16 h, u32 color);
