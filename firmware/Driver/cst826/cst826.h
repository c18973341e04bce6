#pragma once
// CST826 capacitive touch controller at 0x15.

#define CST826_DIV_ID 0x2A  // 0x15 << 1
#define CST826_DIV_W 0x2A
#define CST826_DIV_R 0x2B

#define CST826_DIV_GestureID 0x01
#define CST826_DIV_FingerNum 0x02
#define CST826_DIV_X_H4b 0x03  // X bits 11..8 in the low nibble
#define CST826_DIV_X_L8b 0x04
#define CST826_DIV_Y_H4b 0x05  // Y bits 11..8 in the low nibble
#define CST826_DIV_Y_L8b 0x06

// Start-up: releases the reset, probes 0x2A.
void CST826_INIT(void);
// Poll, main loop: reads registers 0x01..0x06, the first point when touched.
void cst826_Scanf(void);
// Binder: init = CST826_INIT, read = cst826_Scanf.
void CTP_CST826_INIT(void);
