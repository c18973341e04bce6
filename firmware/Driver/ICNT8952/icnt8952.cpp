/*
 * Drives a touch controller over I2C by polling. The binder puts the start-up and the poll into
 * ctp_device, so it must run before ctp_device.init is called. Each poll reads one register block,
 * keeps its status bytes in Icnt_Touch and hands a pressed point to CTP_REPORT_POINT for the range
 * check and mapping.
 */
#include "Driver/ICNT8952/icnt8952.h"

#include <cstdio>
#include <cstring>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/iic/bsp_iic.h"
#include "BSP/time/time.h"
#include "Driver/ctp_device.h"

TouchData_icnt Icnt_Touch;

namespace {

constexpr uint16_t kResetMs = 100;
constexpr int kResetPin = 8;
constexpr uint8_t kReportBytes = 10;  // registers 0x1000..0x1009

constexpr int offset(uint16_t reg) { return reg - ICNT8952_GESTURE; }

// Low 0x2C and high 0x01 give 0x012C, which is 300.
uint16_t le16(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | high << 8); }

}  // namespace

void ICNT8952_INIT(void) {
  // The board set-up holds the reset low: release it, 200 ms for the controller to start.
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  if (iicaddr(ICNT8952_DIV_ID)) {
    ctp_device.devaddr = ICNT8952_DIV_ID;
    return;
  }
  printf("%s error\n", "ICNT8952_INIT");
  // Set even without an answer, so later polls still address the controller.
  ctp_device.devaddr = ICNT8952_DIV_ID;
}

void Icnt8952_Scanf(void) {
  u8 report[kReportBytes];
  memset(report, 0, sizeof report);
  const u8 read = IIC_ReadReg16B(ctp_device.devaddr, ICNT8952_GESTURE, report, kReportBytes, 0);
  Icnt_Touch.gesture = report[offset(ICNT8952_GESTURE)];
  Icnt_Touch.Point_num = report[offset(ICNT8952_PointNum)];
  Icnt_Touch.Point_ID = report[offset(ICNT8952_PointID)];
  Icnt_Touch.pressure = report[offset(ICNT8952_Pressure)];
  Icnt_Touch.Event_ID = report[offset(ICNT8952_EVENT_ID)];
  if (Icnt_Touch.pressure == 0) return;
  // A pressure without a point counted is a report caught between two samples.
  if (!read || Icnt_Touch.Point_num == 0) return;
  const uint16_t x = le16(report[offset(ICNT8952_XL)], report[offset(ICNT8952_XH)]);
  const uint16_t y = le16(report[offset(ICNT8952_YL)], report[offset(ICNT8952_YH)]);
  if (!CTP_REPORT_POINT(x, y)) return;
  // Panel coordinates: CTP_REPORT_POINT maps its own copies, and a point it rejects leaves the old
  // position here.
  Icnt_Touch.X_Point = x;
  Icnt_Touch.Y_Point = y;
}

void CTP_ICNT8952_INIT(void) {
  ctp_device.init = ICNT8952_INIT;
  ctp_device.read = Icnt8952_Scanf;
}
