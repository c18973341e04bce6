/*
 * Carries the display operations through lcd_device, a table of function pointers. LCD_DEVICE_INIT
 * rewrites the whole table with do-nothing stubs before it starts the pins and the interface, so
 * it has to come before any drawing and before a link's own functions are put in. Text and shape
 * commands are assembled as a DisplayPayload and sent in one call. Fills instead set a window and
 * stream its pixels between a start and an end sign.
 */
#include "Driver/lcd_device.h"

#include <cstdio>
#include <cstring>

#include "Driver/display_payload.h"

#include "BSP/fsmc/bsp_fsmc.h"
#include "BSP/gpio/bsp_gpio.h"
#include "BSP/time/time.h"

LCD_DEVICE lcd_device;

namespace {

// Controller clock set-up codes of SSD1963-family panels.
constexpr u8 kSsd1963SoftReset = 0x01;
constexpr u8 kSsd1963SetPllMn = 0xE2;
constexpr u8 kSsd1963SetPll = 0xE0;
constexpr u8 kSsd1963GetPllMn = 0xE3;  // sent with one data byte, as the module's sequence has it
constexpr u8 kSsd1963PllEnable = 0x01;
constexpr u8 kSoftResetCode = 0x01;

void send_text(u8 code, u16 x, u16 y, const char* word) {
  // A null text sends nothing, because the payload would measure its length.
  if (word == nullptr) return;
  DisplayPayload payload;
  payload.text(x, y, word);
  lcd_device.sendcmddatas(code, payload.bytes, payload.length);
}

}  // namespace

// The stubs let callers use a slot without testing it for null.
void lcd_device_default_writeCMD(u8) {}
void lcd_device_default_writeData(u8) {}
void lcd_device_default_writeonepix(u32) {}
void lcd_device_default_setcursor(u16, u16, u16, u16) {}
void lcd_device_default_fillcolor(u16, u16, u16, u16, u32) {}
void lcd_device_default_sendcmddata(u8, u8) {}
void lcd_device_default_sendcmddatas(u8, u8*, u16) {}
void lcd_device_default_setpwm(u8) {}
void lcd_device_default_sendstartsign(void) {}
void lcd_device_default_sendendsign(void) {}
// The buffer stays untouched, so a caller that wants defined contents has to clear it first.
int lcd_device_default_readdatas(u8, u8*, u16) { return 0; }

void LCD_DEVICE_INIT(void) {
  // This also nulls the pointers, so nothing may call through the table until the assignments
  // below are done.
  std::memset(&lcd_device, 0, sizeof lcd_device);
  lcd_device.writeCMD = lcd_device_default_writeCMD;
  lcd_device.writeData = lcd_device_default_writeData;
  lcd_device.writeonepix = lcd_device_default_writeonepix;
  lcd_device.setcursor = lcd_device_default_setcursor;
  lcd_device.fillcolor = lcd_device_default_fillcolor;
  lcd_device.sendcmddata = lcd_device_default_sendcmddata;
  lcd_device.sendcmddatas = lcd_device_default_sendcmddatas;
  lcd_device.setpwm = lcd_device_default_setpwm;
  lcd_device.sendstartsign = lcd_device_default_sendstartsign;
  lcd_device.sendendsign = lcd_device_default_sendendsign;
  // A read through a link without a read path must not jump to null.
  lcd_device.readdatas = lcd_device_default_readdatas;

  GPIO_INIT();
  FSMC_ENABLE(DISPLAY_INTERFACE);
  lcd_device.width = WIDTH;
  lcd_device.height = HEIGHT;
}

void SSD1963_init(void) {
  static u8 pll_setting[] = {0x23, 0x02, 0x54};
  // The order matters: reset, then the multiplier, then the PLL enable, with a wait after the
  // reset and after the enable before the next command.
  lcd_device.sendcmddatas(kSsd1963SoftReset, nullptr, 0);
  Delay_ms(5);
  lcd_device.sendcmddatas(kSsd1963SetPllMn, pll_setting, sizeof pll_setting);
  lcd_device.sendcmddata(kSsd1963SetPll, kSsd1963PllEnable);
  Delay_ms(1);
  lcd_device.sendcmddata(kSsd1963GetPllMn, 0x01);
  Delay_ms(5);
}

void LCD_DEVICE_READVERSION(void) {
  // The name takes 8 of these 10 bytes, and the zeros behind it terminate the string for printing.
  // If the read stub is in place, the version prints as 0.0 and the name is empty.
  u8 buffer[10];
  std::memset(buffer, 0, sizeof buffer);
  lcd_device.readdatas(CMD_VERSION, buffer, 1);
  // One byte holds both numbers: 0x12 prints as 1.2.
  printf("VERSION : %d.%d\n", buffer[0] >> 4, buffer[0] & 0x0F);
  std::memset(buffer, 0, sizeof buffer);
  lcd_device.readdatas(CMD_IC, buffer, 8);
  printf("IC : %s", reinterpret_cast<char*>(buffer));
}

void set_selftest_mode(u8 state) { lcd_device.sendcmddata(CMD_SELF_TEST, state); }

void Soft_Reset(void) { lcd_device.sendcmddata(CMD_SOFT_RESET, kSoftResetCode); }

void set_font_initdata(u16 word_distance, u16 line_distance, u8 displaymode, u16 fontcolor, u16 backgroundcolor) {
  DisplayPayload payload = font_property_payload(word_distance, line_distance, displaymode, fontcolor, backgroundcolor);
  // The payload lives on this function's stack, so the link has to be finished with the bytes, or
  // have copied them, when the call returns. The drawing functions below rely on the same rule.
  lcd_device.sendcmddatas(FONT_PROPERTY_SETTING, payload.bytes, payload.length);
}

void DispChar_UsestandardFont_16x16(u16 x, u16 y, const char* word) { send_text(DISPLAY_16_16_FONT, x, y, word); }
void DispChar_UsestandardFont_24x24(u16 x, u16 y, const char* word) { send_text(DISPLAY_24_24_FONT, x, y, word); }
void DispChar_UsestandardFont_32x32(u16 x, u16 y, const char* word) { send_text(DISPLAY_32_32_FONT, x, y, word); }

void draw_Point_Line_S(u16 xs, u16 ys, u16 xe, u16 ye, u8 width, u32 color) {
  DisplayPayload payload = point_line_payload(xs, ys, xe, ye, width, color);
  lcd_device.sendcmddatas(DRAW_POINT_LINE, payload.bytes, payload.length);
}

void draw_circle_S(u16 x, u16 y, u16 r, u32 color) {
  DisplayPayload payload = circle_payload(x, y, r, color);
  lcd_device.sendcmddatas(DRAW_CIRCLE, payload.bytes, payload.length);
}

void draw_rectangles_S(u16 xs, u16 ys, u16 xe, u16 ye, u32 color) {
  DisplayPayload payload = rectangles_payload(xs, ys, xe, ye, color);
  lcd_device.sendcmddatas(DRAW_RECTANGLES, payload.bytes, payload.length);
}

void LCD_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color) {
  // w and h are the last column and row, not sizes: x = 10, w = 19, y = 0, h = 4 gives 10 * 5 = 50
  // pixels. The count is only printed; the loops keep their own.
  const int cnt = (w - x + 1) * (h - y + 1);
  lcd_device.setcursor(x, y, w, h);
  lcd_device.sendstartsign();
  printf("cnt = %d\r\n", cnt);
  // The counters are wider than u16, so the loop still ends when h is 65535 instead of wrapping to
  // 0.
  for (int row = y; row <= h; ++row) {
    for (int column = x; column <= w; ++column) lcd_device.writeonepix(color);
  }
  lcd_device.sendendsign();
}

void LCD_test1(u16 x, u16 y, u16 w, u16 h, u32 color) {
  lcd_device.setcursor(x, y, w, h);
  lcd_device.sendstartsign();
  // Splits RGB565 into its channels, at most 31, 63 and 31: 0xFFFF gives exactly these.
  const u32 red = color >> 11;
  const u32 green = (color >> 5) & 0x3F;
  const u32 blue = color & 0x1F;
  for (u32 row = y; row <= h; ++row) {
    // The ramp follows the panel column, not the distance from x. A window from x = 120 to w = 239
    // therefore starts about halfway up: red 31 * 120 / 239 = 15.
    for (u32 column = x; column <= w; ++column) {
      // A ramp from black at column 0 to the full colour at column w (all black when w is 0).
      const u32 r = w == 0 ? 0 : (red * column) / w;
      const u32 g = w == 0 ? 0 : static_cast<u8>((green * column) / w);
      const u32 b = w == 0 ? 0 : static_cast<u8>((blue * column) / w);
      // As column never exceeds w, no channel grows past its starting value, and the three fit
      // back into their bit fields without overlap.
      lcd_device.writeonepix(static_cast<u16>((r << 11) | (g << 5) | b));
    }
  }
  lcd_device.sendendsign();
}
