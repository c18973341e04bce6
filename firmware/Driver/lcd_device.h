#pragma once
// The device-table display stack: the operation table every display caller goes
// through, the drawing API built on the module's command set, fills, pictures.

#include "Driver/display_colors.h"
#include "User/data_type.h"
#include "User/sys_config.h"

typedef struct _LCD_DEVICE {
  void (*writeCMD)(u8 cmd);
  void (*writeData)(u8 data);
  void (*writeonepix)(u32 color);
  void (*setcursor)(u16 x, u16 y, u16 w, u16 h);  // w, h: inclusive end column and row
  void (*fillcolor)(u16 x, u16 y, u16 w, u16 h, u32 color);
  void (*sendcmddata)(u8 cmd, u8 data);
  void (*sendcmddatas)(u8 cmd, u8* data, u16 datalen);
  void (*setpwm)(u8 bl);
  void (*sendstartsign)(void);
  void (*sendendsign)(void);
  int (*readdatas)(u8 regaddr, u8* data, u16 datalen);
  int width;
  int height;
} LCD_DEVICE;

extern LCD_DEVICE lcd_device;

// Do-nothing operations bound before the link is, and kept for what a link lacks.
void lcd_device_default_writeCMD(u8 cmd);
void lcd_device_default_writeData(u8 data);
void lcd_device_default_writeonepix(u32 color);
void lcd_device_default_setcursor(u16 x, u16 y, u16 w, u16 h);
void lcd_device_default_fillcolor(u16 x, u16 y, u16 w, u16 h, u32 color);
void lcd_device_default_sendcmddata(u8 cmd, u8 data);
void lcd_device_default_sendcmddatas(u8 cmd, u8* data, u16 datalen);
void lcd_device_default_setpwm(u8 bl);
void lcd_device_default_sendstartsign(void);
void lcd_device_default_sendendsign(void);
// A link without a read path stores nothing and reports 0 bytes.
int lcd_device_default_readdatas(u8 regaddr, u8* data, u16 datalen);

// Start-up, once, before any display traffic: defaults, board pins and the
// module's reset pulse, the configured link, the panel size.
void LCD_DEVICE_INIT(void);

// Drawing API (main loop only).
void SSD1963_init(void);
void LCD_DEVICE_READVERSION(void);
void set_selftest_mode(u8 state);
void Soft_Reset(void);
void set_font_initdata(u16 word_distance, u16 line_distance, u8 displaymode, u16 fontcolor, u16 backgroundcolor);
void DispChar_UsestandardFont_16x16(u16 x, u16 y, const char* word);
void DispChar_UsestandardFont_24x24(u16 x, u16 y, const char* word);
void DispChar_UsestandardFont_32x32(u16 x, u16 y, const char* word);
void draw_Point_Line_S(u16 xs, u16 ys, u16 xe, u16 ye, u8 width, u32 color);
void draw_circle_S(u16 x, u16 y, u16 r, u32 color);
void draw_rectangles_S(u16 xs, u16 ys, u16 xe, u16 ye, u32 color);

// Area fill and colour ramp over the inclusive rectangle (x, y)..(w, h).
void LCD_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color);
void LCD_test1(u16 x, u16 y, u16 w, u16 h, u32 color);

// BMP pictures from the SD card: full screen from /<W><H>/<pth>, or a picture of
// the given size from /800480<pth>.
void LCD_SHOW_BMP(char* pth);
void LCD_SHOW_BMP2(u16 pic_width, u16 pic_height, char* pth);
