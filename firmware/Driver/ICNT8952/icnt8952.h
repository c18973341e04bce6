#pragma once
// ICNT8952 capacitive touch controller at 0x48, 16-bit registers from 0x1000.

#include <cstdint>

#define ICNT8952_DIV_ID 0x90  // 0x48 << 1
#define ICNT8952_ADDR_WIDTH 2

#define ICNT8952_GESTURE 0x1000
#define ICNT8952_PointNum 0x1001
#define ICNT8952_PointID 0x1002
#define ICNT8952_XL 0x1003
#define ICNT8952_XH 0x1004
#define ICNT8952_YL 0x1005
#define ICNT8952_YH 0x1006
#define ICNT8952_Pressure 0x1007
#define ICNT8952_EVENT_ID 0x1008

typedef struct {
  uint8_t gesture;
  uint8_t pressure;
  uint8_t Event_ID;
  uint8_t Point_num;
  uint8_t Point_ID;
  uint16_t X_Point;
  uint16_t Y_Point;
} TouchData_icnt;

// The last report; the position only changes with a non-zero pressure.
extern TouchData_icnt Icnt_Touch;

// Start-up: releases the reset, probes 0x90.
void ICNT8952_INIT(void);
// Poll, main loop: reads registers 0x1000..0x1009, the first point when pressed.
void Icnt8952_Scanf(void);
// Binder: init = ICNT8952_INIT, read = Icnt8952_Scanf.
void CTP_ICNT8952_INIT(void);
