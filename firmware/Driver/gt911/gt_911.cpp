/*
 * Polls a capacitive touch controller over I2C and passes its points to CTP_REPORT_POINT. The
 * binder hands the start-up, poll and flush functions to ctp_device. Start-up then stores the
 * address that answered in ctp_device.devaddr, which every register access here uses, so it has to
 * run before the others. A poll goes from the status byte to the point records, then to User_Touch
 * and the reports, and clears the status last.
 */
#include "Driver/gt911/gt_911.h"

#include <cstdio>
#include <cstring>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/iic/bsp_iic.h"
#include "BSP/time/time.h"
#include "Driver/ctp_device.h"

Touch_Struct User_Touch;

// The 184 bytes fill 0x8047 to 0x80FE, right up to the checksum at 0x80FF, so a change of length
// would break that fit.
const uint8_t GT9147_CFG_TBL[184] = {
    0x60, 0xE0, 0x01, 0x20, 0x03, 0x05, 0x35, 0x00, 0x02, 0x08, 0x1E, 0x08, 0x50, 0x3C, 0x0F, 0x05, 0x00, 0x00, 0xFF,
    0x67, 0x50, 0x00, 0x00, 0x18, 0x1A, 0x1E, 0x14, 0x89, 0x28, 0x0A, 0x30, 0x2E, 0xBB, 0x0A, 0x03, 0x00, 0x00, 0x02,
    0x33, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x2A, 0x1C, 0x5A, 0x94, 0xC5, 0x02, 0x07,
    0x00, 0x00, 0x00, 0xB5, 0x1F, 0x00, 0x90, 0x28, 0x00, 0x77, 0x32, 0x00, 0x62, 0x3F, 0x00, 0x52, 0x50, 0x00, 0x52,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x0F, 0x0F, 0x03, 0x06, 0x10, 0x42, 0xF8, 0x0F, 0x14, 0x00, 0x00, 0x00, 0x00, 0x1A, 0x18,
    0x16, 0x14, 0x12, 0x10, 0x0E, 0x0C, 0x0A, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x28, 0x24, 0x22, 0x20, 0x1F, 0x1E, 0x1D, 0x0E, 0x0C,
    0x0A, 0x08, 0x06, 0x05, 0x04, 0x02, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

namespace {

constexpr uint16_t kGtTimeout = 255;
constexpr uint16_t kResetMs = 100;
constexpr uint8_t kScanDivider = 10;
constexpr uint8_t kStatusReady = 0x80;
constexpr uint8_t kStatusCount = 0x0F;
// Records start 8 bytes apart but only the first 6 are read: index 2 gives 0x8150 + 16 = 0x8160,
// which is GT_TP3_REG.
constexpr uint16_t kPointStride = 8;
constexpr uint8_t kPointBytes = 6;
constexpr uint8_t kSoftResetCommand = 2;
constexpr uint8_t kVersionBytes = 12;
constexpr int kResetPin = 8;
constexpr int kIntPin = 9;

// The shift binds tighter than the OR and works on an int, so no high bits are lost: low 0x20 and
// high 0x03 give 0x0320, or 800.
uint16_t le16(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | high << 8); }

bool write_register(uint16_t reg, uint8_t* buf, uint8_t len) {
  return IIC_WriteReg16B(ctp_device.devaddr, reg, buf, len, kGtTimeout) != 0;
}

bool read_register(uint16_t reg, uint8_t* buf, uint8_t len) {
  return IIC_ReadReg16B(ctp_device.devaddr, reg, buf, len, kGtTimeout) != 0;
}

// The point records, one byte a transaction; false when any read failed, as
// a point made of bytes from failed reads is one nobody touched.
bool read_points(uint8_t count) {
  // The index into Touch_XY is not checked here, so the caller must limit count to GT_TOUCH_MAX
  // first. A count of 0 succeeds without bus traffic.
  for (uint8_t i = 0; i < count; ++i) {
    const uint16_t base = static_cast<uint16_t>(GT_TP1_REG + kPointStride * i);
    uint8_t point[kPointBytes] = {};
    for (uint8_t b = 0; b < kPointBytes; ++b) {
      if (!read_register(static_cast<uint16_t>(base + b), &point[b], 1)) return false;
    }
    // Reached only with all six bytes in hand, so a failed read leaves this entry as it was,
    // though earlier entries may already be new.
    XY_Coordinate& xy = User_Touch.Touch_XY[i];
    xy.X_Point = le16(point[X_L], point[X_H]);
    xy.Y_Point = le16(point[Y_L], point[Y_H]);
    xy.S_Point = le16(point[S_L], point[S_H]);
  }
  return true;
}

}  // namespace

void GT911_WriteReg(uint16_t _usRegAddr, uint8_t* _pRegBuf, uint8_t _ucLen) {
  (void)write_register(_usRegAddr, _pRegBuf, _ucLen);
}

void GT911_ReadReg(uint16_t _usRegAddr, uint8_t* _pRegBuf, uint8_t _ucLen) {
  (void)read_register(_usRegAddr, _pRegBuf, _ucLen);
}

void GT911_INIT(void) {
  // INT held low while the reset is released makes the controller answer at 0xBA.
  PBout(kIntPin) = 0;
  PBout(kResetPin) = 0;
  Delay_ms(kResetMs);
  PBout(kResetPin) = 1;
  Delay_ms(kResetMs);
  if (iicaddr(GT911_DIV_ID)) {
    printf("gt11 success\r\n");
    ctp_device.devaddr = GT911_DIV_ID;
  } else if (iicaddr(GT911_DIV_ID2)) {
    printf("gt11 success\r\n");
    ctp_device.devaddr = GT911_DIV_ID2;
  } else {
    printf("%s error\n", "GT911_INIT");
    // With no answer the first address is still stored, so later register accesses have a defined
    // target.
    ctp_device.devaddr = GT911_DIV_ID;
  }
}

void gt911_Scanf(void) {
  // Kept between calls: nine calls return at once and the tenth resets the count and polls.
  static uint8_t timer_ = 0;
  ++timer_;
  if (timer_ < kScanDivider) return;
  timer_ = 0;

  uint8_t status = 0;
  // A failed read counts as status 0, which means no touch and nothing to clear.
  if (!read_register(GT_GSTID_REG, &status, 1)) status = 0;
  User_Touch.Touch_Number = status & kStatusCount;
  // The masked bit is itself the enum value: status 0x83 gives TOUCH_ING (0x80) and three points.
  User_Touch.Touch_State = status & kStatusReady;
  if ((status & kStatusReady) == 0) return;

  // The status nibble can claim up to 15 points; the record holds five.
  if (User_Touch.Touch_Number > GT_TOUCH_MAX) User_Touch.Touch_Number = GT_TOUCH_MAX;
  // Left latched when a read failed: the next scan reads the report again.
  if (!read_points(User_Touch.Touch_Number)) return;
  // Reporting waits until the whole report has been read, so a failure part way through reports no
  // points.
  for (uint8_t i = 0; i < User_Touch.Touch_Number; ++i) {
    (void)CTP_REPORT_POINT(User_Touch.Touch_XY[i].X_Point, User_Touch.Touch_XY[i].Y_Point);
  }
  // Cleared only after the points are read, since this gives up the latched report. A ready report
  // with zero points is cleared too.
  uint8_t clear = 0;
  (void)write_register(GT_GSTID_REG, &clear, 1);
}

void gt911_Flush(void) {
  // The controller keeps a report latched until its status is cleared.
  uint8_t status = 0;
  if (!read_register(GT_GSTID_REG, &status, 1) || (status & kStatusReady) == 0) return;
  uint8_t clear = 0;
  (void)write_register(GT_GSTID_REG, &clear, 1);
}

void GT911_Send_Config(uint8_t mode) {
  uint8_t sum = 0;
  // The sum wraps at 8 bits and its two's complement is the checksum, so table and checksum add up
  // to 0 modulo 256: a sum of 0x34 gives 0xCC.
  for (uint8_t byte : GT9147_CFG_TBL) sum = static_cast<uint8_t>(sum + byte);
  uint8_t tail[2] = {static_cast<uint8_t>((~sum + 1) & 0xFF), mode};
  GT911_WriteReg(GT_CFGS_REG, const_cast<uint8_t*>(GT9147_CFG_TBL), sizeof GT9147_CFG_TBL);
  // Two bytes in one write: the checksum lands at 0x80FF and mode at 0x8100.
  GT911_WriteReg(GT_CHECK_REG, tail, sizeof tail);
}

void Software_Reset(uint8_t gt_SR_type) {
  uint8_t command = gt_SR_type ? kSoftResetCommand : 0;
  GT911_WriteReg(GT_CTRL_REG, &command, 1);
}

void Read_Version(void) {
  uint8_t buffer[24];
  // GT911_ReadReg does not tell the caller about a failure, so the buffer is zeroed to keep printf
  // from using uninitialised bytes.
  memset(buffer, 0, sizeof buffer);
  GT911_ReadReg(GT_CTRL_REG, buffer, kVersionBytes);
  printf("Ver: %c %c %c %c %c %c", buffer[0], buffer[1], buffer[2], buffer[3], buffer[4], buffer[5]);
}

void CTP_GT911_INIT(void) {
  ctp_device.init = GT911_INIT;
  ctp_device.read = gt911_Scanf;
  ctp_device.flush = gt911_Flush;
}
