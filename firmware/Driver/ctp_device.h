#pragma once
// Touch device table: the selected touch driver's operations and the last point.

#include "User/data_type.h"

#define QOR_TP_OK 0
#define QOR_TP_FAIL (-1)

typedef struct _CTP_DEVICE {
  u8 devaddr;  // I2C address byte (write form) of the controller, 0 until its init ran
  void (*init)(void);
  void (*enableint)(void);
  void (*read)(void);
} CTP_DEVICE;

extern CTP_DEVICE ctp_device;
// Last touch point; 0 in either means no new point.
extern u16 xx;
extern u16 yy;
extern u16 g_ctp_irq;

void TP_Default(void);
// Touch start-up, once, after the display start-up.
void CTP_DEVICE_INIT(void);
void CTP_IRQ_CALLBACK(void);
