// Placeholder for the BMP viewer: the FAT module and the SD card driver come later.
#include "Driver/lcd_device.h"

void LCD_SHOW_BMP(char*) {}
void LCD_SHOW_BMP2(u16, u16, char*) {}
