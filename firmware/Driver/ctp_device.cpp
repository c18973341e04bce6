#include "Driver/ctp_device.h"

#include <cstdio>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/iic/bsp_iic.h"
#include "User/sys_config.h"

// TOUCH_DRIVER_IC values for the preprocessor, which cannot see the enumeration.
#define CTP_SEL_GT911 0
#define CTP_SEL_GT5688 1
#define CTP_SEL_CST826 2
#define CTP_SEL_FT6336U 3
#define CTP_SEL_ICNT8952 4
#define CTP_SEL_CST9220 5
#define CTP_SEL_GT1151 6
#define CTP_SEL_QOR_RTP 7
static_assert(CTP_SEL_GT911 == GT911 && CTP_SEL_GT5688 == GT5688 && CTP_SEL_GT1151 == GT1151 &&
              CTP_SEL_CST826 == CST826 && CTP_SEL_FT6336U == FT6336U && CTP_SEL_ICNT8952 == ICNT8952 &&
              CTP_SEL_CST9220 == CST9220 && CTP_SEL_QOR_RTP == QOR_RTP);

#if Touch_IC == CTP_SEL_GT911
#include "Driver/gt911/gt_911.h"
#elif Touch_IC == CTP_SEL_CST826
#include "Driver/cst826/cst826.h"
#elif Touch_IC == CTP_SEL_FT6336U
#include "Driver/ft6336/ft6336.h"
#elif Touch_IC == CTP_SEL_ICNT8952
#include "Driver/ICNT8952/icnt8952.h"
#elif Touch_IC == CTP_SEL_CST9220
#include "Driver/cst9220/cst9220.h"
#elif Touch_IC == CTP_SEL_QOR_RTP
#include "Driver/qor_rtp/qor_rtp.h"
#endif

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

// The binder of the selected controller. GT5688 and GT1151 have no driver of
// their own: they bind nothing, every slot stays TP_Default, and the console
// says why the touch screen will not answer.
void bind_selected_driver() {
#if Touch_IC == CTP_SEL_GT911
  CTP_GT911_INIT();
#elif Touch_IC == CTP_SEL_CST826
  CTP_CST826_INIT();
#elif Touch_IC == CTP_SEL_FT6336U
  CTP_FT6336_INIT();
#elif Touch_IC == CTP_SEL_ICNT8952
  CTP_ICNT8952_INIT();
#elif Touch_IC == CTP_SEL_CST9220
  CTP_CST9220_INIT();
#elif Touch_IC == CTP_SEL_QOR_RTP
  QOR_RTP_INIT();
#elif Touch_IC == CTP_SEL_GT5688
  printf("touch off: no driver for the GT5688 controller\r\n");
#elif Touch_IC == CTP_SEL_GT1151
  printf("touch off: no driver for the GT1151 controller\r\n");
#endif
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
