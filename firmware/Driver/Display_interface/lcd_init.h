#pragma once
// Build-time configuration of the transmit-interface display stack and its
// start-up. Each link switch can be set by the build (QOR_LINK); the values
// here are the delivered ones: the 16-bit 8080 bus, a 480 x 480 panel turned
// by 90 degrees, RGB565 pixels.

#include "Driver/Display_interface/interface/interface.h"
#include "Driver/display_commands.h"

// Display link: exactly one of the four is 1.
#ifndef INTERFACE_SPI
#define INTERFACE_SPI 0
#endif
#ifndef INTERFACE_QSPI
#define INTERFACE_QSPI 0
#endif
#ifndef INTERFACE_8080_8B
#define INTERFACE_8080_8B 0
#endif
#ifndef INTERFACE_8080_16B
#define INTERFACE_8080_16B 1
#endif
#if (INTERFACE_SPI + INTERFACE_QSPI + INTERFACE_8080_8B + INTERFACE_8080_16B) != 1
#error "exactly one of INTERFACE_SPI, INTERFACE_QSPI, INTERFACE_8080_8B and INTERFACE_8080_16B must be 1"
#endif

#include "Driver/Display_interface/interface/qspi.h"
#include "Driver/Display_interface/interface/spi.h"

#define WIDTH 480
#define HEIGHT 480

// Exactly one rotation switch; the start-up sends its rotation code.
#define LCD_DISPLAY_ROTATE_90
#define LCD_COLOR_FORMATE_RGB565

#if defined(LCD_DISPLAY_ROTATE_0)
#define LCD_ROTATION_CODE 0
#elif defined(LCD_DISPLAY_ROTATE_90)
#define LCD_ROTATION_CODE 1
#elif defined(LCD_DISPLAY_ROTATE_180)
#define LCD_ROTATION_CODE 2
#elif defined(LCD_DISPLAY_ROTATE_270)
#define LCD_ROTATION_CODE 3
#else
#error "one of LCD_DISPLAY_ROTATE_0, _90, _180 and _270 must be defined"
#endif

// Start-up, once, before any display traffic: binds the configured transport,
// sets the panel size, waits 700 ms through the record and sends the rotation.
void lcd_device_init(void);
