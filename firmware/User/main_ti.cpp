// The main program of the transmit-interface build: the bring-up of the
// device-table build with lcd_device_init in its place, then the same loop with
// two modes. Key mode steps through the ten-step demo on KEY2 through the kv2z_
// front-end on the 480 x 480 panel; touch mode (toggled by KEY1's interrupt)
// marks every touched point with a red square.

#include <cstdio>

#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "Driver/Display_interface/lcd_cmd.h"
#include "Driver/Display_interface/lcd_init.h"
#include "Driver/ctp_device.h"
#include "Driver/key/key.h"
#include "User/picture/picture.h"
#include "User/show_bmp.h"

// 0: key mode; anything else: touch mode. Written only by the mode key's interrupt.
volatile u8 displaymode = 0;

namespace {

constexpr uint8_t KEY_MAXCNT = 10;

// Touch mode: marks stay inside the panel, a square is 21 x 21 around the point.
constexpr u16 kMarkMin = 30;
constexpr u16 kMarkMaxX = WIDTH - kMarkMin;
constexpr u16 kMarkMaxY = HEIGHT - kMarkMin;
constexpr u16 kMarkHalf = 10;
constexpr u16 kTouchPauseMs = 30;
constexpr u16 kStartPoint = 200;
constexpr u8 kBacklightOn = 50;
constexpr u16 kSmallPicture = 200;  // the pictures of folder 200200

// Two banners of six GBK double-byte characters each.
constexpr char kBannerDisplay[] = "\xD6\xC7\xC4\xDC\xCF\xD4\xCA\xBE\xC4\xA3\xBF\xE9";  // smart display module
constexpr char kBannerTouch[] = "\xB4\xA5\xC3\xFE\xB2\xE2\xCA\xD4\xD1\xDD\xCA\xBE";    // touch test demo
static_assert(sizeof kBannerDisplay == 13 && sizeof kBannerTouch == 13);

void draw_frame_and_circle(int w, int h) {
  const int x = w / 10;
  const int y = h / 3;
  kv2z_draw_point_line_s(x - 5, y - 5, x + 232, y - 5, 1, BLUE);
  kv2z_draw_point_line_s(x - 5, y + 77, x + 232, y + 77, 1, BLUE);
  kv2z_draw_point_line_s(x - 5, y - 5, x - 5, y + 77, 1, BLUE);
  kv2z_draw_point_line_s(x + 232, y - 5, x + 232, y + 77, 1, BLUE);
  const int radius = w < h ? w / 10 : h / 10;
  kv2z_draw_circle_s((w / 4) * 3, (h / 4) * 3, radius, RED);
  kv2z_set_font_initdata(8, 8, 16, GREEN, 0xFFF7);
}

void run_step(uint8_t step) {
  const int w = lcd_transmit.width;
  const int h = lcd_transmit.height;
  switch (step) {
    case 1:
      kv2z_lcd_fillcolor(0, 0, w - 1, h - 1, GREEN);
      break;
    case 2:
      kv2z_lcd_fillcolor(w / 3, h / 3, w / 2, h / 2, BLUE);
      break;
    case 3:
      LCD_SHOW_BMP(const_cast<char*>("1.bmp"));
      break;
    case 4:
      LCD_SHOW_BMP2(kSmallPicture, kSmallPicture, const_cast<char*>("/1.bmp"));
      break;
    case 5:
      kv2z_lcd_fillcolor(0, 0, w - 1, h - 1, BLACK);
      break;
    case 6:
      draw_frame_and_circle(w, h);
      break;
    case 7:
      kv2z_dispchar_usestandardfont_32x32(w / 10, h / 3, kBannerDisplay);
      break;
    case 8:
      kv2z_dispchar_usestandardfont_32x32(w / 10, h / 3 + 40, kBannerTouch);
      break;
    case 9:
      kv2z_set_selftest_mode(1);
      break;
    case 10:
      kv2z_set_selftest_mode(0);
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
  kv2z_lcd_fillcolor(xx - kMarkHalf, yy - kMarkHalf, xx + kMarkHalf, yy + kMarkHalf, RED);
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
  lcd_device_init();
  Delay_ms(2000);
  CTP_DEVICE_INIT();
  Key_GPIO_Config();
  kv2z_set_pwm(0);
  Delay_ms(2000);
  kv2z_set_pwm(kBacklightOn);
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
        kv2z_lcd_fillcolor(0, 0, WIDTH - 1, HEIGHT - 1, WHITE);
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
