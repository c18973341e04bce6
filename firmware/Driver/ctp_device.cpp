// Placeholder for the touch device table until the touch drivers land: every
// slot stays TP_Default, so touch mode draws only the start-up point.
#include "Driver/ctp_device.h"

#include "BSP/gpio/bsp_gpio.h"

CTP_DEVICE ctp_device;
u16 xx;
u16 yy;
u16 g_ctp_irq;

void TP_Default(void) {}

void CTP_DEVICE_INIT(void) {
  ctp_device.devaddr = 0;
  ctp_device.init = TP_Default;
  ctp_device.read = TP_Default;
  ctp_device.enableint = TP_Default;
  ctp_device.init();
  CTP_IRQ_INIT();
}

void CTP_IRQ_CALLBACK(void) { ctp_device.read(); }
