#pragma once
// Touch device table: the selected touch driver's operations, the last touch
// point and the touch-interrupt flag.

#include "User/data_type.h"
#include "User/stm32f10x_conf.h"

#define QOR_TP_OK 0
#define QOR_TP_FAIL (-1)

// PB9, the controller's interrupt output. The touch start-up never routes it to
// EXTI line 9 nor enables the interrupt: touch input is polled.
#define CTP_PortSource GPIO_PortSourceGPIOB
#define CTP_PinSource GPIO_PinSource9
#define CTP_Line EXTI_Line9
#define CTP_IRQn EXTI9_5_IRQn
#define CTP_IRQHandler EXTI9_5_IRQHandler

typedef struct _CTP_DEVICE {
  u8 devaddr;  // I2C address byte (write form) of the controller, 0 until its init ran
  void (*init)(void);
  void (*enableint)(void);
  void (*read)(void);
  // Drops a report the controller latched while nobody polled it (key mode),
  // so that touch mode starts with current touches. Called on entering touch mode.
  void (*flush)(void);
} CTP_DEVICE;

extern CTP_DEVICE ctp_device;
// Last touch point, panel coordinates; written by the driver's read and the main loop.
extern u16 xx;
extern u16 yy;
// Set by the touch interrupt handler; nothing reads it.
extern u16 g_ctp_irq;

// The do-nothing operation every unbound slot points at.
void TP_Default(void);
// Touch start-up, once, after the display start-up: binds the driver that
// Touch_IC selects, sets up the I2C pins, runs the driver's init, PB9 as input.
void CTP_DEVICE_INIT(void);
// One read through the table, for an interrupt-driven read; nothing calls it.
void CTP_IRQ_CALLBACK(void);

// Panel coordinates to the display's own: does nothing, for a display that
// shows the panel as it is.
void TP_Panel_Is_Display(u16* x, u16* y);
// The panel the drivers check points against (the delivered 800 x 480 until
// this is called) and the mapping of a touch point to display coordinates
// (the display's rotation). Start-up, after the display start-up.
void CTP_SET_PANEL(u16 width, u16 height, void (*to_display)(u16* x, u16* y));
// A point a driver decoded, in panel coordinates: a point off the panel cannot
// be a touch and is dropped (0); else it is mapped to display coordinates and
// stored in xx, yy (1). Main loop, from the drivers' read.
u8 CTP_REPORT_POINT(u16 x, u16 y);
