#include "Driver/ft6336/ft6336.h"

#include <cstdio>
#include <cstring>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/iic/bsp_iic.h"
#include "BSP/time/time.h"
#include "Driver/ctp_device.h"

namespace {

constexpr uint16_t kResetMs = 100;
constexpr int kResetPin = 8;
constexpr uint8_t kPointBytes = 6;
// XH bits 7..6: the point's event; 3 is a record that holds no point, as the
// controller leaves it once the finger has lifted.
constexpr uint8_t kEventShift = 6;
constexpr uint8_t kEventNone = 3;

// Only the low nibble of the high byte counts: 0x41 and 0x0A give 0x10A, 266.
uint16_t coordinate(uint8_t high, uint8_t low) { return static_cast<uint16_t>((high & 0x0F) << 8 | low); }

}  // namespace

void FT6336_INIT(void) {
  // The board set-up holds the reset low: release it, 200 ms for the controller to start.
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  if (iicaddr(FT6336_DIV_ID1)) {
    ctp_device.devaddr = FT6336_DIV_ID1;
    return;
  }
  if (iicaddr(FT6336_DIV_ID2)) {
    ctp_device.devaddr = FT6336_DIV_ID2;
    return;
  }
  printf("%s error\n", "FT6336_INIT");
  // With no answer at either address, polls use the first one.
  ctp_device.devaddr = FT6336_DIV_ID1;
}

void ft6336_Scanf(void) {
  u8 status = 0;
  if (!IIC_ReadReg8B(ctp_device.devaddr, FT6336_REG_STATUS, &status, 1, 0)) return;
  if ((status & 0x0F) == 0) return;
  u8 point[kPointBytes];
  memset(point, 0, sizeof point);
  // The finger may lift between the status read and this one: the status then
  // counts a point the record no longer holds.
  if (!IIC_ReadReg8B(ctp_device.devaddr, FT6336_REG_P1, point, kPointBytes, 0)) return;
  if (point[0] >> kEventShift == kEventNone) return;
  const uint16_t x = coordinate(point[0], point[1]);
  const uint16_t y = coordinate(point[2], point[3]);
  if (!CTP_REPORT_POINT(x, y)) return;
  printf("X : %d  ", x);
  printf("Y : %d  \n", y);
}

void CTP_FT6336_INIT(void) {
  ctp_device.init = FT6336_INIT;
  ctp_device.read = ft6336_Scanf;
}
