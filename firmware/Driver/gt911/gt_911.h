#pragma once
// GT911 capacitive touch controller: start-up with address selection, the
// point-buffer poll, and the configuration, reset and version helpers.

#include <cstdint>

#define GT_CTRL_REG 0x8040   // command register
#define GT_CFGS_REG 0x8047   // first byte of the configuration block
#define GT_CHECK_REG 0x80FF  // configuration checksum; 0x8100 takes the updated flag
#define GT_PID_REG 0x8140    // product identifier
#define GT_GSTID_REG 0x814E  // bit 7: buffer holds new data; bits 3..0: points
#define GT_TP1_REG 0x8150
#define GT_TP2_REG 0x8158
#define GT_TP3_REG 0x8160
#define GT_TP4_REG 0x8168
#define GT_TP5_REG 0x8170
#define GT_TPD_Sta GT_TP1_REG

#define GT_TOUCH_MAX 5

#define GT911_DIV_ID 0xBA
#define GT911_DIV_W 0xBA
#define GT911_DIV_R 0xBB
#define GT911_DIV_ID2 0x28

typedef enum {
  TOUCH__NO = 0x00,
  TOUCH_ING = 0x80,
} TOUCH_STATE_enum;

typedef struct {
  uint16_t X_Point;
  uint16_t Y_Point;
  uint16_t S_Point;  // touch size
} XY_Coordinate;

typedef struct {
  uint8_t Touch_State;   // a TOUCH_STATE_enum value
  uint8_t Touch_Number;  // points reported, at most GT_TOUCH_MAX stored
  XY_Coordinate Touch_XY[GT_TOUCH_MAX];
} Touch_Struct;

typedef enum {
  X_L = 0,
  X_H = 1,
  Y_L = 2,
  Y_H = 3,
  S_L = 4,
  S_H = 5,
} Data_XYS_P;

extern Touch_Struct User_Touch;
extern const uint8_t GT9147_CFG_TBL[184];

// Register access at ctp_device.devaddr; the bus result is dropped.
void GT911_WriteReg(uint16_t _usRegAddr, uint8_t* _pRegBuf, uint8_t _ucLen);
void GT911_ReadReg(uint16_t _usRegAddr, uint8_t* _pRegBuf, uint8_t _ucLen);
// Start-up: reset with INT low (address 0xBA), probe 0xBA then 0x28.
void GT911_INIT(void);
// Poll, main loop: talks to the controller on every tenth call only. A point
// is taken only when every read of the report succeeded.
void gt911_Scanf(void);
// Clears a latched report unread, on entering touch mode. Main loop.
void gt911_Flush(void);
// Writes the configuration block, its checksum and `mode` (the updated flag).
void GT911_Send_Config(uint8_t mode);
// Writes 2 (non-zero `gt_SR_type`) or 0 to the command register.
void Software_Reset(uint8_t gt_SR_type);
// Prints the first six bytes from the command register on as characters.
void Read_Version(void);
// Binder: init = GT911_INIT, read = gt911_Scanf, flush = gt911_Flush.
void CTP_GT911_INIT(void);
