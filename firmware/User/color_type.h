#pragma once
// The main program's colours (RGB565), the same values as the display headers'.

#define RED 0xF800
#define GREEN 0x07E0
#define BLUE 0x001F
#define BLACK 0x0000
#define WHITE 0xFFFF
