#pragma once
// What the two 8080 transports share: the control lines, the busy wait, the
// reads, the command framing, the delay and the bring-up. Each transport's
// named operations call these; the transports differ only in how they write
// parameters and pixels.

#include "User/data_type.h"

void _8080_bus_set_cs(u8 value);
void _8080_bus_set_dc(u8 value);
// Non-zero sets PD4's output bit; zero clears it and then waits 5 ms.
void _8080_bus_set_rd(u8 value);
void _8080_bus_wait_busy(void);
void _8080_bus_read_bytes(u8* data, u32 datalen);
// Busy wait, DC low, CS low, the command to the command address.
void _8080_bus_writecmd(u8 cmd);
void _8080_bus_writestartsign(void);
void _8080_bus_writeendsign(void);
void _8080_bus_readcmddatas(u8 cmd, u8* data, u16 len);
void _8080_bus_delay(u32 time);
// Board pins, FSMC pins and bank, then the transport's record initialisation.
void _8080_bus_enable(void (*transmit_init)(void));
