#pragma once
// The display module's command codes, for both display stacks and the touch
// driver that reads through the display link. Multi-byte fields are sent high
// byte first; the payload layouts are built in display_payload.

// Reads
#define CMD_VERSION 0x01  // 1 reply byte: major version in bits 7..4, minor in 3..0
#define CMD_IC 0x02       // 8 reply bytes: controller name, no terminator

// Module control
#define CMD_SELF_TEST 0x12   // 1 byte: 1 = test pattern on, 0 = off
#define CMD_SOFT_RESET 0x5A  // 1 byte, always 0x01

// Text
#define FONT_PROPERTY_SETTING 0x75  // 9 bytes: spacing, line spacing, mode, text and background colour
#define DISPLAY_16_16_FONT 0x81     // x, y, then the GBK text without terminator
#define DISPLAY_24_24_FONT 0x82
#define DISPLAY_32_32_FONT 0x83

// Drawing
#define DRAW_POINT_LINE 0xB0  // 11 bytes: start, end, width (1 byte), colour
#define DRAW_CIRCLE 0xB1      // 8 bytes: centre, radius, colour
#define DRAW_RECTANGLES 0xB2  // 10 bytes: start, end, colour

// Window, pixel stream and backlight
#define CMD_SET_X 0x2A       // first and last column, inclusive
#define CMD_SET_Y 0x2B       // first and last row, inclusive
#define CMD_WRAM 0x2C        // RGB565 pixels of the window, row by row
#define CMD_CONTROL_BL 0x20  // 1 byte: backlight level

// Picture and rotation set-up of the transmit-interface stack
#define CMD_PICTURE_MODE 0xAC  // 1 byte: 0x10 before the window of a sized picture
#define CMD_ROTATION 0xAD      // 1 byte: rotation code

// Resistive touch, read through the display link
#define QOR_RTP_CMD_STATUS 0xA1  // 1 reply byte: 1 = a sample is ready
#define QOR_RTP_CMD_POS 0xA2     // 4 reply bytes: X high, X low, Y high, Y low
#define QOR_RTP_CMD_ACK 0xA3     // 1 byte, 0: the sample has been read
