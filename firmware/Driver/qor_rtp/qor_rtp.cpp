#include "Driver/qor_rtp/qor_rtp.h"

#include <cstdio>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/time/time.h"
#include "Driver/ctp_device.h"
#include "Driver/lcd_device.h"

namespace {

constexpr u8 kSampleReady = 1;
constexpr u32 kRateIntervalTicks = 1000;

u32 oldtime;
u32 newtime;
u32 fps;

// The serial link binds no read path; without it the module cannot be asked.
bool link_can_read;

// Releases the capacitive-touch lines; no reset, no probe. A link that cannot
// read the module leaves the panel dead, and the console says so.
void qor_rtp_init(void) {
  QOR_RTP_GPIO_INIT();
  link_can_read = lcd_device.readdatas != nullptr && lcd_device.readdatas != lcd_device_default_readdatas;
  if (!link_can_read) printf("touch off: the resistive panel has no touch scan on this link\r\n");
}

}  // namespace

void qor_rtp_Scanf(void) {
  if (!link_can_read) return;
  u8 data = 0;
  (void)lcd_device.readdatas(QOR_RTP_CMD_STATUS, &data, 1);
  if (data != kSampleReady) return;
  u8 tppos[4] = {};
  (void)lcd_device.readdatas(QOR_RTP_CMD_POS, tppos, sizeof tppos);
  xx = static_cast<u16>(tppos[0] << 8 | tppos[1]);
  yy = static_cast<u16>(tppos[2] << 8 | tppos[3]);

  newtime = static_cast<u32>(systime);
  ++fps;
  if (newtime - oldtime > kRateIntervalTicks) {
    printf("fps = %d\n", static_cast<int>(fps));
    fps = 0;
    oldtime = newtime;
  }
  lcd_device.sendcmddata(QOR_RTP_CMD_ACK, 0);
}

void QOR_RTP_INIT(void) {
  ctp_device.init = qor_rtp_init;
  ctp_device.read = qor_rtp_Scanf;
}
