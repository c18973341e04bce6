#pragma once
// The main program's bring-up order and its loop, the same for both display
// stacks: each stack's main hands in the display calls that differ.

#include "User/data_type.h"

// 0: key mode; anything else: touch mode. Written only by the mode key's interrupt.
extern volatile u8 displaymode;

struct DemoDisplay {
  void (*init)(void);                                        // display start-up: board pins, link, panel size
  void (*setpwm)(u8 bl);                                     // backlight level
  void (*fillcolor)(u16 x, u16 y, u16 w, u16 h, u32 color);  // one colour, inclusive corners
  void (*step3)(void);                                       // the first picture
  void (*step4)(void);                                       // the second picture
  void (*draw_point_line)(u16 xs, u16 ys, u16 xe, u16 ye, u8 width, u32 color);
  void (*draw_circle)(u16 x, u16 y, u16 r, u32 color);
  void (*set_font)(u16 word_distance, u16 line_distance, u8 displaymode, u16 fontcolor, u16 backgroundcolor);
  void (*text32)(u16 x, u16 y, const char* word);
  void (*set_selftest)(u8 state);
  const int* width;  // the panel size the start-up stored
  const int* height;
  u16 clear_right;  // touch mode clears (0, 0)..(clear_right, clear_bottom)
  u16 clear_bottom;
  u16 mark_max_x;  // touch marks stay within 30..mark_max_x x 30..mark_max_y
  u16 mark_max_y;
  void (*touch_to_display)(u16* x, u16* y);  // a touch point to display coordinates (the rotation)
};

// Brings the board up in the fixed order and runs the two-mode loop; never returns.
[[noreturn]] void demo_main(const DemoDisplay& display);
