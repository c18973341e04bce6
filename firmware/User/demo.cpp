/*
 * Runs the display demo: after bring-up, an endless loop polls displaymode and serves one of two
 * modes. In key mode, key presses step through ten drawing steps, each run once when selected. In
 * touch mode, the screen is cleared on entry, then the point in the shared xx and yy is marked and
 * zeroed before the next touch read. Drawing goes through the DemoDisplay passed in, so the same
 * loop serves different displays.
 */
#include "User/demo.h"

#include <cstdio>

#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "Driver/ctp_device.h"
#include "Driver/key/key.h"
#include "User/color_type.h"
#include "User/picture/picture.h"

// Volatile so that the loop rereads it on every pass and sees a change made from an interrupt.
volatile u8 displaymode = 0;

namespace {

constexpr uint8_t KEY_MAXCNT = 10;

// Touch mode: a mark is a 21 x 21 square around the point, kept inside the panel.
constexpr u16 kMarkMin = 30;
// With the minimum of 30, the lowest mark spans 20 to 40 on each axis.
constexpr u16 kMarkHalf = 10;
constexpr u16 kTouchPauseMs = 30;
constexpr u16 kStartPoint = 200;
constexpr u8 kBacklightOn = 50;

// Two banners of six GBK double-byte characters each.
constexpr char kBannerDisplay[] = "\xD6\xC7\xC4\xDC\xCF\xD4\xCA\xBE\xC4\xA3\xBF\xE9";  // smart display module
constexpr char kBannerTouch[] = "\xB4\xA5\xC3\xFE\xB2\xE2\xCA\xD4\xD1\xDD\xCA\xBE";    // touch test demo
// Six two-byte characters and the terminating zero make 13 bytes.
static_assert(sizeof kBannerDisplay == 13 && sizeof kBannerTouch == 13);

// A frame around the two text lines of steps 7 and 8, a circle, and the text's font.
void draw_frame_and_circle(const DemoDisplay& d, int w, int h) {
  // On an 800 x 480 panel the frame runs from (75, 155) to (312, 237), and the circle has radius
  // 48 around (600, 360).
  const int x = w / 10;
  const int y = h / 3;
  d.draw_point_line(x - 5, y - 5, x + 232, y - 5, 1, BLUE);
  d.draw_point_line(x - 5, y + 77, x + 232, y + 77, 1, BLUE);
  d.draw_point_line(x - 5, y - 5, x - 5, y + 77, 1, BLUE);
  d.draw_point_line(x + 232, y - 5, x + 232, y + 77, 1, BLUE);
  const int radius = w < h ? w / 10 : h / 10;
  d.draw_circle((w / 4) * 3, (h / 4) * 3, radius, RED);
  d.set_font(8, 8, 16, GREEN, 0xFFF7);
}

// A function of its own in the image (not inlined), so that a debugger can stop at every step.
[[gnu::noinline]] void run_step(const DemoDisplay& d, uint8_t step) {
  const int w = *d.width;
  const int h = *d.height;
  switch (step) {
    case 1:
      d.fillcolor(0, 0, w - 1, h - 1, GREEN);
      break;
    case 2:
      d.fillcolor(w / 3, h / 3, w / 2, h / 2, BLUE);
      break;
    case 3:
      d.step3();
      break;
    case 4:
      d.step4();
      break;
    case 5:
      d.fillcolor(0, 0, w - 1, h - 1, BLACK);
      break;
    case 6:
      draw_frame_and_circle(d, w, h);
      break;
    case 7:
      d.text32(w / 10, h / 3, kBannerDisplay);
      break;
    case 8:
      d.text32(w / 10, h / 3 + 40, kBannerTouch);
      break;
    case 9:
      d.set_selftest(1);
      break;
    case 10:
      d.set_selftest(0);
      break;
    default:
      break;
  }
}

void mark_touch_point(const DemoDisplay& d) {
  if (xx < kMarkMin) xx = kMarkMin;
  if (yy < kMarkMin) yy = kMarkMin;
  // The upper limits come last, so they win if they are ever below the minimum.
  if (xx > d.mark_max_x) xx = d.mark_max_x;
  if (yy > d.mark_max_y) yy = d.mark_max_y;
  d.fillcolor(xx - kMarkHalf, yy - kMarkHalf, xx + kMarkHalf, yy + kMarkHalf, RED);
  printf("x = %d y = %d\n", xx, yy);
  Delay_ms(kTouchPauseMs);
  // Zero marks the point as used: the loop draws nothing until both coordinates are non-zero
  // again.
  xx = 0;
  yy = 0;
}

}  // namespace

void demo_main(const DemoDisplay& d) {
  USART_Config();
  printf("Run APP\r\n");
  TIM2_Init();
  d.init();
  Delay_ms(2000);
  CTP_DEVICE_INIT();
  CTP_SET_PANEL(static_cast<u16>(*d.width), static_cast<u16>(*d.height), d.touch_to_display);
  Key_GPIO_Config();
  d.setpwm(0);
  Delay_ms(2000);
  d.setpwm(kBacklightOn);
  Filesystem_Mount();
  xx = kStartPoint;
  yy = kStartPoint;
  Delay_ms(2000);
  Delay_ms(1000);

  uint8_t keyvalue = 1;
  // No step has number 0, so the first key-mode pass runs step 1 without a key press.
  uint8_t keyvalue_old = 0;
  uint8_t first = 0;
  for (;;) {
    if (displaymode != 0) {
      if (first == 0) {
        // Makes the current step run again on return to key mode, since the clear below wipes its
        // picture.
        keyvalue_old = 0;
        ctp_device.flush();
        printf("CLEAR BLANK\n");
        d.fillcolor(0, 0, d.clear_right, d.clear_bottom, WHITE);
        first = 1;
        Delay_ms(kTouchPauseMs);
      }
      if (xx != 0 && yy != 0) mark_touch_point(d);
      ctp_device.read();
      continue;
    }

    if (KEY_Scan(1) == 1) {
      ++keyvalue;
      // After step 10 the count reaches 11 and wraps to 1.
      if (keyvalue > KEY_MAXCNT) keyvalue = 1;
    }
    // Lets the next entry into touch mode clear the screen again.
    first = 0;
    if (keyvalue == keyvalue_old) continue;
    keyvalue_old = keyvalue;
    run_step(d, keyvalue);
    printf("key value %d \r\n", keyvalue);
  }
}
