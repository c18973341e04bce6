// The main program of the device-table build: the demo (bring-up, key mode's
// ten steps, touch mode) through lcd_device and its drawing API, 800 x 480.

#include "Driver/ctp_device.h"
#include "Driver/lcd_device.h"
#include "User/demo.h"

namespace {

void set_backlight(u8 bl) { lcd_device.setpwm(bl); }
void first_picture(void) { LCD_SHOW_BMP2(lcd_device.width, lcd_device.height, const_cast<char*>("/1.bmp")); }
void second_picture(void) { LCD_SHOW_BMP(const_cast<char*>("2.bmp")); }

// The touch-mode clear covers the fixed corners 799, 479 whatever the panel size.
const DemoDisplay kDisplay = {
    .init = LCD_DEVICE_INIT,
    .setpwm = set_backlight,
    .fillcolor = LCD_FILLCOLOR,
    .step3 = first_picture,
    .step4 = second_picture,
    .draw_point_line = draw_Point_Line_S,
    .draw_circle = draw_circle_S,
    .set_font = set_font_initdata,
    .text32 = DispChar_UsestandardFont_32x32,
    .set_selftest = set_selftest_mode,
    .width = &lcd_device.width,
    .height = &lcd_device.height,
    .clear_right = 799,
    .clear_bottom = 479,
    .mark_max_x = 770,
    .mark_max_y = 450,
    .touch_to_display = TP_Panel_Is_Display,
};

}  // namespace

int main(void) { demo_main(kDisplay); }
