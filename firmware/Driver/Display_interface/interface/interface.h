#pragma once
// The interface layer of the transmit-interface display stack: the record of
// transfer primitives that one transport fills and every display caller goes
// through, and the module's busy line.

#include "User/data_type.h"
#include "User/stm32f10x_conf.h"

// 1: the pin-level implementation for this microcontroller (the 8080 transports
// on the FSMC) is compiled in. It is the only one there is.
#ifndef STM32_ENABLE
#define STM32_ENABLE 1
#endif

// The module's busy line: low while it is busy.
#define BUSYPINGROUP GPIOC
#define BUSYPIN GPIO_Pin_6
// Busy wait before a command: one "wait busy\r\n" line per poll while PC6 is
// low, bounded like the device-table stack's wait (board support).
#define WAIT_BUSY_SIGN wait_busy_sign()
void wait_busy_sign(void);

// The pieces of a transaction. Command: writecmd, writedatas, writeendsign.
// Pixels: writestartsign, any number of writepix, writeendsign. Read: one
// readcmddatas. Main loop only.
typedef struct _LCD_Transmit {
  void (*writecmd)(u8 cmd);                         // busy wait, select, command byte with DC low
  void (*writedatas)(u8* data, u32 datalen);        // DC high, then the parameter bytes
  void (*writestartsign)(void);                     // opens a pixel stream into the window
  void (*writeendsign)(void);                       // releases chip select
  void (*writepix)(u8* colorbuff, u32 len);         // RGB565 bytes, high byte first
  void (*readcmddatas)(u8 cmd, u8* data, u16 len);  // command, then len reply bytes
  void (*delay)(u32 time);                          // milliseconds; the low 16 bits count
  int width;
  int height;
} LCD_Transmit;

// The one record, bound by lcd_device_init.
extern LCD_Transmit lcd_transmit;
