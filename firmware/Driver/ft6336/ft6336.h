#pragma once
// FT6336 capacitive touch controller at 0x38, or 0x48 on the alternative part.

#define FT6336_DIV_ID1 0x70     // 0x38 << 1
#define FT6336_DIV_ID2 0x90     // 0x48 << 1
#define FT6336_REG_STATUS 0x02  // low nibble: touch points
#define FT6336_REG_P1 0x03      // first point: XH, XL, YH, YL and two more

// Start-up: releases the reset, probes 0x70 then 0x90.
void FT6336_INIT(void);
// Poll, main loop: one status read, and the first point when touched.
void ft6336_Scanf(void);
// Binder: init = FT6336_INIT, read = ft6336_Scanf.
void CTP_FT6336_INIT(void);
