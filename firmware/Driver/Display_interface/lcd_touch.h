#pragma once
// Touch points on the transmit-interface stack: the touch panel reports
// points of the panel as it is built, while the module draws in the turned
// coordinates of the rotation the start-up sent.

#include "User/data_type.h"

// Maps a panel point to the display coordinates of rotation code `rotation`
// (0 to 3, the code sent with 0xAD), on a panel of lcd_transmit's size.
// Code 1 shows display (x, y) at panel (width - 1 - y, x); each code turns a
// quarter further. Any context.
void kv2z_touch_to_display(u8 rotation, u16* x, u16* y);
