#include "Driver/ctp_device.h"

#include <cstdio>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/iic/bsp_iic.h"
#include "Driver/touch_drivers.h"
#include "User/sys_config.h"

static_assert(touch_driver_rows(Touch_IC) == 1, "Touch_IC names no row of Driver/touch_drivers.h");

// Every binder, declared as its driver's header does. Only the selected one is
// called, so only the selected driver's source needs to be linked.
#define QOR_TOUCH_BINDER_DECLARATION(enumerator, value, name, kind, binder, source) void binder(void);
QOR_TOUCH_DRIVERS(QOR_TOUCH_BINDER_DECLARATION)
#undef QOR_TOUCH_BINDER_DECLARATION

CTP_DEVICE ctp_device;
u16 xx;
u16 yy;
u16 g_ctp_irq;

void TP_Default(void) {}

void TP_Panel_Is_Display(u16*, u16*) {}

namespace {

u16 panel_width = WIDTH;
u16 panel_height = HEIGHT;
void (*panel_to_display)(u16* x, u16* y) = TP_Panel_Is_Display;

// The binder of the selected controller. A controller without a driver binds
// nothing: every slot stays TP_Default, and the console says why the touch
// screen will not answer. The branches not taken are discarded statements,
// which name their binders without needing them linked.
void bind_selected_driver() {
#define QOR_TOUCH_BIND(enumerator, value, name, kind, binder, source)        \
  if constexpr (Touch_IC == (value)) {                                       \
    if constexpr (TOUCH_##kind == TOUCH_NO_DRIVER) {                         \
      printf("touch off: no driver for the " #enumerator " controller\r\n"); \
    } else {                                                                 \
      binder();                                                              \
    }                                                                        \
  }
  QOR_TOUCH_DRIVERS(QOR_TOUCH_BIND)
#undef QOR_TOUCH_BIND
}

}  // namespace

void CTP_DEVICE_INIT(void) {
  ctp_device.devaddr = 0;
  ctp_device.init = TP_Default;
  ctp_device.read = TP_Default;
  ctp_device.enableint = TP_Default;
  ctp_device.flush = TP_Default;
  bind_selected_driver();
  IIC_Init();
  ctp_device.init();
  CTP_IRQ_INIT();
}

void CTP_IRQ_CALLBACK(void) { ctp_device.read(); }

void CTP_SET_PANEL(u16 width, u16 height, void (*to_display)(u16* x, u16* y)) {
  panel_width = width;
  panel_height = height;
  panel_to_display = to_display != nullptr ? to_display : TP_Panel_Is_Display;
}

u8 CTP_REPORT_POINT(u16 x, u16 y) {
  if (x >= panel_width || y >= panel_height) return 0;
  panel_to_display(&x, &y);
  xx = x;
  yy = y;
  return 1;
}
