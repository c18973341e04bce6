#pragma once
// The transmit-interface transport on the 8-bit 8080 bus of the FSMC: the
// operations it binds into lcd_transmit and the pin-level pieces they use.
// Main loop only.

#include "User/data_type.h"

// Start-up: board pins, FSMC pins and bank, then _8080_8b_transmit_init.
void _8080_8b_enable(void);
// Stores the seven operations into lcd_transmit; leaves the sizes alone.
void _8080_8b_transmit_init(void);

void _8080_8b_writecmd(u8 cmd);
void _8080_8b_writedatas(u8* data, u32 datalen);
void _8080_8b_writestartsign(void);
void _8080_8b_writeendsign(void);
void _8080_8b_writepix(u8* colorbuff, u32 len);
// Command, one dummy reply byte, then len reply bytes into data; CS framed.
void _8080_8b_readcmddatas(u8 cmd, u8* data, u16 len);
void _8080_8b_delay(u32 time);

// Control lines: the pin takes 1 for any non-zero value. Clearing RD also waits 5 ms.
void _8080_8b_set_cs_value(u8 value);
void _8080_8b_set_dc_value(u8 value);
void _8080_8b_set_rd_value(u8 value);
void _8080_8b_wait_busy_sign(void);
// datalen reads from the data address, each framed by an RD pulse; low bytes stored.
void _8080_8b_read_bytes(u8* data, u32 datalen);
// Each byte as one write to the data address, zero-extended.
void _8080_8b_write_data(u8* data, u32 datalen);
