#pragma once
// CST9220 capacitive touch controller at 0x5A: 16-bit registers, a report
// command, a 30-byte report block and a 24-bit acknowledge command.

#define CST9220_DIV_ID 0xB4        // 0x5A << 1
#define CST9220_CMD_REPORT 0xD109  // written with no data before each report read
#define CST9220_REG_REPORT 0xD000  // report block
#define CST9220_CMD_ACK 0xD000AB   // sent as D0 00 AB after each report read
#define CST9220_REPORT_BYTES 30

// Start-up: releases the reset, probes 0xB4.
void CST9220_INIT(void);
// Poll, main loop: command, report read, acknowledge; the first point when valid.
void cst9220_Scanf(void);
// Reads and acknowledges a held report unused, on entering touch mode. Main loop.
void cst9220_Flush(void);
// Binder: init = CST9220_INIT, read = cst9220_Scanf, flush = cst9220_Flush.
void CTP_CST9220_INIT(void);
