#pragma once
// Build-time configuration of the device-table display stack. Each switch can
// be set by the build (QOR_LINK, QOR_TOUCH); the values here are the delivered ones.

#include "Driver/display_commands.h"
#include "Driver/touch_drivers.h"
#include "User/data_type.h"
#include "User/stm32f10x_conf.h"

#define SYS_VERSION "V1.0.0"

// Display link: exactly one of the four is 1.
#ifndef STM32_FSMC_16
#define STM32_FSMC_16 0
#endif
#ifndef STM32_FSMC_8
#define STM32_FSMC_8 0
#endif
#ifndef STM32_SPI
#define STM32_SPI 0
#endif
#ifndef STM32_QSPI
#define STM32_QSPI 1
#endif
#if (STM32_FSMC_16 + STM32_FSMC_8 + STM32_SPI + STM32_QSPI) != 1
#error "exactly one of STM32_FSMC_16, STM32_FSMC_8, STM32_SPI and STM32_QSPI must be 1"
#endif

// Touch controller, a TOUCH_DRIVER_IC value (0 = GT911; Driver/touch_drivers.h has them all).
#ifndef Touch_IC
#define Touch_IC 0
#endif

typedef enum {
  SPI_4SDA = 1,
  SPI_4WIRE = 4,
  FSMC_8BITS = 8,
  FSMC_16BITS = 16,
} DISPLAY_INTERFACE_ENUM;

// The link that the display start-up binds, from the switches above.
#if STM32_QSPI
#define DISPLAY_INTERFACE SPI_4SDA
#elif STM32_FSMC_16
#define DISPLAY_INTERFACE FSMC_16BITS
#elif STM32_FSMC_8
#define DISPLAY_INTERFACE FSMC_8BITS
#else
#define DISPLAY_INTERFACE SPI_4WIRE
#endif

// The module's busy line: low while it is busy.
#define BUSYPINGROUP GPIOC
#define BUSYPIN GPIO_Pin_6
// Busy wait before a transfer: one "wait busy\r\n" line per poll while PC6 is
// low. A module that stays busy longer than BUSY_WAIT_TIMEOUT_S seconds gets one
// time-out line and the transfer goes ahead, so a dead module cannot hang the board.
#define BUSY_WAIT_TIMEOUT_S 5
#define WAIT_BUSY_SIGN wait_busy_sign()

#define WIDTH 800
#define HEIGHT 480

// All four rotation switches are defined; the device-table stack sends no rotation command.
#define LCD_DISPLAY_ROTATE_0
#define LCD_DISPLAY_ROTATE_90
#define LCD_DISPLAY_ROTATE_180
#define LCD_DISPLAY_ROTATE_270
#define LCD_COLOR_FORMATE_RGB565

// Polls PC6 until the module is ready (or the time-out above has passed).
void wait_busy_sign(void);
