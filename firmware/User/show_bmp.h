#pragma once
// BMP pictures from the SD card for the transmit-interface stack: 24-bit,
// bottom-up rows of width x 3 bytes from offset 54, streamed as RGB565 through
// lcd_transmit. Main loop only, after lcd_device_init and the volume mount.

#include "User/data_type.h"

// The row buffer, 4096 bytes from the heap, taken on the first picture and kept.
extern u8* buff;

// Full-screen picture /<width><height>/<pth> of the panel size.
void LCD_SHOW_BMP(char* pth);
// A pic_width x pic_height picture /200200<pth> (pth with its leading slash),
// drawn from the top-left corner.
void LCD_SHOW_BMP2(u16 pic_width, u16 pic_height, char* pth);
