/*
 * Polls a touch controller over I2C and passes the first point of a report to CTP_REPORT_POINT,
 * keeping no state of its own. The binder fills the init and read slots of ctp_device; init then
 * sets the address the polls use.
 */
#include "Driver/cst826/cst826.h"

#include <cstdio>
#include <cstring>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/iic/bsp_iic.h"
#include "BSP/time/time.h"
#include "Driver/ctp_device.h"

namespace {

constexpr uint16_t kResetMs = 100;
constexpr int kResetPin = 8;
constexpr uint8_t kReportBytes = 6;  // registers 0x01..0x06
constexpr uint16_t kSettleMs = 1;
// XH bits 7..6: the point's event; 3 is a record that holds no point.
constexpr uint8_t kEventShift = 6;
constexpr uint8_t kEventNone = 3;

// High 0x81 and low 0x2C give 0x012C, 300; the mask drops the event bits.
uint16_t coordinate(uint8_t high, uint8_t low) { return static_cast<uint16_t>((high & 0x0F) << 8 | low); }

}  // namespace

void CST826_INIT(void) {
  // The board set-up holds the reset low: release it, 200 ms for the controller to start.
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  if (iicaddr(CST826_DIV_ID)) {
    ctp_device.devaddr = CST826_DIV_ID;
    return;
  }
  printf("%s error\n", "CST826_INIT");
  ctp_device.devaddr = CST826_DIV_ID;
}

void cst826_Scanf(void) {
  u8 report[kReportBytes];
  memset(report, 0, sizeof report);
  const u8 read = IIC_ReadReg8B(ctp_device.devaddr, CST826_DIV_GestureID, report, kReportBytes, 0);
  Delay_ms(kSettleMs);
  // A register's index in report is its distance from the first one read, here 2 - 1 = 1.
  constexpr int kFingers = CST826_DIV_FingerNum - CST826_DIV_GestureID;
  constexpr int kX = CST826_DIV_X_H4b - CST826_DIV_GestureID;
  constexpr int kY = CST826_DIV_Y_H4b - CST826_DIV_GestureID;
  // An XH of 0xC1 shifted right by 6 is 3, so that record is dropped despite a non-zero finger
  // count.
  if (!read || report[kFingers] == 0 || report[kX] >> kEventShift == kEventNone) return;
  (void)CTP_REPORT_POINT(coordinate(report[kX], report[kX + 1]), coordinate(report[kY], report[kY + 1]));
}

void CTP_CST826_INIT(void) {
  ctp_device.init = CST826_INIT;
  ctp_device.read = cst826_Scanf;
}
