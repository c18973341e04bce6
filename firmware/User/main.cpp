// The main program: board bring-up in a fixed order, then one loop with two
// modes. Key mode steps through the ten-step demo on KEY2; touch mode (toggled
// by KEY1's interrupt) marks every touched point with a red square.

#include <cstdio>

#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "Driver/ctp_device.h"
#include "Driver/key/key.h"
#include "Driver/lcd_device.h"
#include "User/color_type.h"
#include "User/picture/picture.h"

// 0: key mode; anything else: touch mode. Written only by the mode key's interrupt.
volatile u8 displaymode = 0;

namespace {

constexpr uint8_t KEY_MAXCNT = 10;

// Touch mode: marks stay inside the panel, a square is 21 x 21 around the point.
constexpr u16 kMarkMin = 30;
constexpr u16 kMarkMaxX = 770;
constexpr u16 kMarkMaxY = 450;
constexpr u16 kMarkHalf = 10;
constexpr u16 kClearRight = 799;
constexpr u16 kClearBottom = 479;
constexpr u16 kTouchPauseMs = 30;
constexpr u16 kStartPoint = 200;
constexpr u8 kBacklightOn = 50;

// Two banners of six GBK double-byte characters each.
constexpr char kBannerDisplay[] = "\xD6\xC7\xC4\xDC\xCF\xD4\xCA\xBE\xC4\xA3\xBF\xE9";  // smart display module
constexpr char kBannerTouch[] = "\xB4\xA5\xC3\xFE\xB2\xE2\xCA\xD4\xD1\xDD\xCA\xBE";    // touch test demo
static_assert(sizeof kBannerDisplay == 13 && sizeof kBannerTouch == 13);

void draw_frame_and_circle(int w, int h) {
  const int x = w / 10;
  const int y = h / 3;
  draw_Point_Line_S(x - 5, y - 5, x + 232, y - 5, 1, BLUE);
  draw_Point_Line_S(x - 5, y + 77, x + 232, y + 77, 1, BLUE);
  draw_Point_Line_S(x - 5, y - 5, x - 5, y + 77, 1, BLUE);
  draw_Point_Line_S(x + 232, y - 5, x + 232, y + 77, 1, BLUE);
  const int radius = w < h ? w / 10 : h / 10;
  draw_circle_S((w / 4) * 3, (h / 4) * 3, radius, RED);
  set_font_initdata(8, 8, 16, GREEN, 0xFFF7);
}

void run_step(uint8_t step) {
  const int w = lcd_device.width;
  const int h = lcd_device.height;
  switch (step) {
    case 1:
      LCD_FILLCOLOR(0, 0, w - 1, h - 1, GREEN);
      break;
    case 2:
      LCD_FILLCOLOR(w / 3, h / 3, w / 2, h / 2, BLUE);
      break;
    case 3:
      LCD_SHOW_BMP2(w, h, const_cast<char*>("/1.bmp"));
      break;
    case 4:
      LCD_SHOW_BMP(const_cast<char*>("2.bmp"));
      break;
    case 5:
      LCD_FILLCOLOR(0, 0, w - 1, h - 1, BLACK);
      break;
    case 6:
      draw_frame_and_circle(w, h);
      break;
    case 7:
      DispChar_UsestandardFont_32x32(w / 10, h / 3, kBannerDisplay);
      break;
    case 8:
      DispChar_UsestandardFont_32x32(w / 10, h / 3 + 40, kBannerTouch);
      break;
    case 9:
      set_selftest_mode(1);
      break;
    case 10:
      set_selftest_mode(0);
      break;
    default:
      break;
  }
}

void mark_touch_point() {
  if (xx < kMarkMin) xx = kMarkMin;
  if (yy < kMarkMin) yy = kMarkMin;
  if (xx > kMarkMaxX) xx = kMarkMaxX;
  if (yy > kMarkMaxY) yy = kMarkMaxY;
  LCD_FILLCOLOR(xx - kMarkHalf, yy - kMarkHalf, xx + kMarkHalf, yy + kMarkHalf, RED);
  printf("x = %d y = %d\n", xx, yy);
  Delay_ms(kTouchPauseMs);
  xx = 0;
  yy = 0;
}

}  // namespace

int main(void) {
  USART_Config();
  printf("Run APP\r\n");
  TIM2_Init();
  LCD_DEVICE_INIT();
  Delay_ms(2000);
  CTP_DEVICE_INIT();
  Key_GPIO_Config();
  lcd_device.setpwm(0);
  Delay_ms(2000);
  lcd_device.setpwm(kBacklightOn);
  Filesystem_Mount();
  xx = kStartPoint;
  yy = kStartPoint;
  Delay_ms(2000);
  Delay_ms(1000);

  uint8_t keyvalue = 1;
  uint8_t keyvalue_old = 0;
  uint8_t first = 0;
  for (;;) {
    if (displaymode != 0) {
      if (first == 0) {
        keyvalue_old = 0;
        printf("CLEAR BLANK\n");
        LCD_FILLCOLOR(0, 0, kClearRight, kClearBottom, WHITE);
        first = 1;
        Delay_ms(kTouchPauseMs);
      }
      if (xx != 0 && yy != 0) mark_touch_point();
      ctp_device.read();
      continue;
    }

    if (KEY_Scan(1) == 1) {
      ++keyvalue;
      if (keyvalue > KEY_MAXCNT) keyvalue = 1;
    }
    first = 0;
    if (keyvalue == keyvalue_old) continue;
    keyvalue_old = keyvalue;
    run_step(keyvalue);
    printf("key value %d \r\n", keyvalue);
  }
}
