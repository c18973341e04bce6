#include "Driver/cst9220/cst9220.h"

#include <cstdio>
#include <cstring>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/iic/bsp_iic.h"
#include "BSP/time/time.h"
#include "Driver/ctp_device.h"

namespace {

constexpr uint16_t kResetMs = 100;
constexpr int kResetPin = 8;
constexpr uint16_t kSettleMs = 1;
// Report layout: byte 0 the touch event, 1..3 the packed 12-bit X and Y,
// byte 5 bit 7 a button flag, byte 6 the fixed marker.
constexpr uint8_t kTouchEvent = 0x06;
constexpr uint8_t kMarker = 0xAB;
constexpr uint8_t kButtonFlag = 0x80;

}  // namespace

void CST9220_INIT(void) {
  // The board set-up holds the reset low: release it, 200 ms for the controller to start.
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  if (iicaddr(CST9220_DIV_ID)) {
    ctp_device.devaddr = CST9220_DIV_ID;
    return;
  }
  printf("%s error\n", "CST9220_INIT");
  ctp_device.devaddr = CST9220_DIV_ID;
}

namespace {

// Command, report read, acknowledge; the report into `report`, and whether
// every transaction went through.
bool read_report(u8 (&report)[CST9220_REPORT_BYTES]) {
  memset(report, 0, sizeof report);
  const u8 commanded = IIC_WriteReg16B(CST9220_DIV_ID, CST9220_CMD_REPORT, nullptr, 0, 0);
  const u8 read = IIC_ReadReg16B(CST9220_DIV_ID, CST9220_REG_REPORT, report, CST9220_REPORT_BYTES, 0);
  Delay_ms(kSettleMs);
  (void)IIC_WriteReg24B(CST9220_DIV_ID, CST9220_CMD_ACK, nullptr, 0, 0);
  Delay_ms(kSettleMs);
  return commanded && read;
}

}  // namespace

void cst9220_Scanf(void) {
  u8 report[CST9220_REPORT_BYTES];
  if (!read_report(report)) return;
  if ((report[5] & kButtonFlag) != 0 || report[6] != kMarker || report[0] != kTouchEvent) return;
  (void)CTP_REPORT_POINT(static_cast<u16>(report[1] << 4 | report[3] >> 4),
                         static_cast<u16>(report[2] << 4 | (report[3] & 0x0F)));
}

void cst9220_Flush(void) {
  // The controller holds its report until it is acknowledged.
  u8 report[CST9220_REPORT_BYTES];
  (void)read_report(report);
}

void CTP_CST9220_INIT(void) {
  ctp_device.init = CST9220_INIT;
  ctp_device.read = cst9220_Scanf;
  ctp_device.flush = cst9220_Flush;
}
