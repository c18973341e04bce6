// The main program of the transmit-interface build: the same demo (bring-up,
// key mode's ten steps, touch mode) through lcd_device_init and the kv2z_
// front-end, on the 480 x 480 panel.

#include "Driver/Display_interface/lcd_cmd.h"
#include "Driver/Display_interface/lcd_init.h"
#include "Driver/Display_interface/lcd_touch.h"
#include "User/demo.h"
#include "User/show_bmp.h"

namespace {

constexpr u16 kSmallPicture = 200;  // the pictures of folder 200200
constexpr u16 kMarkMargin = 30;

void first_picture(void) { LCD_SHOW_BMP(const_cast<char*>("1.bmp")); }
void second_picture(void) { LCD_SHOW_BMP2(kSmallPicture, kSmallPicture, const_cast<char*>("/1.bmp")); }
// The start-up turns the panel; a touch mark must land under the finger.
void touch_to_display(u16* x, u16* y) { kv2z_touch_to_display(LCD_ROTATION_CODE, x, y); }

const DemoDisplay kDisplay = {
    .init = lcd_device_init,
    .setpwm = kv2z_set_pwm,
    .fillcolor = kv2z_lcd_fillcolor,
    .step3 = first_picture,
    .step4 = second_picture,
    .draw_point_line = kv2z_draw_point_line_s,
    .draw_circle = kv2z_draw_circle_s,
    .set_font = kv2z_set_font_initdata,
    .text32 = kv2z_dispchar_usestandardfont_32x32,
    .set_selftest = kv2z_set_selftest_mode,
    .width = &lcd_transmit.width,
    .height = &lcd_transmit.height,
    .clear_right = WIDTH - 1,
    .clear_bottom = HEIGHT - 1,
    .mark_max_x = WIDTH - kMarkMargin,
    .mark_max_y = HEIGHT - kMarkMargin,
    .touch_to_display = touch_to_display,
};

}  // namespace

int main(void) { demo_main(kDisplay); }
