/*
 * Rewrites a touch point in place for a rotation code, using the panel size in lcd_transmit.
 */
#include "Driver/Display_interface/lcd_touch.h"

#include "Driver/Display_interface/interface/interface.h"

void kv2z_touch_to_display(u8 rotation, u16* x, u16* y) {
  const int last_column = lcd_transmit.width - 1;
  const int last_row = lcd_transmit.height - 1;
  // Saved before *x is overwritten: code 1 on a 480-wide panel turns (100, 50) into (50, 379).
  const u16 px = *x;
  const u16 py = *y;
  switch (rotation & 3u) {
    case 1:
      *x = py;
      *y = static_cast<u16>(last_column - px);
      break;
    case 2:
      *x = static_cast<u16>(last_column - px);
      *y = static_cast<u16>(last_row - py);
      break;
    case 3:
      *x = static_cast<u16>(last_row - py);
      *y = px;
      break;
    default:
      break;
  }
}
