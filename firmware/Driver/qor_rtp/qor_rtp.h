#pragma once
// Resistive touch read out of the display module over the display link.

#define QOR_RTP_CMD_STATUS 0xA1  // 1 byte: 1 = a sample is ready
#define QOR_RTP_CMD_POS 0xA2     // 4 bytes: X high, X low, Y high, Y low
#define QOR_RTP_CMD_ACK 0xA3     // data 0: the sample has been read

// Binder: init = qor_rtp_init, read = qor_rtp_Scanf.
void QOR_RTP_INIT(void);
// Poll, main loop: the status, and on a sample its position and the acknowledge.
// Prints "fps = %d\n" with the samples counted when more than 1000 ticks have
// passed since the last printout. On a link without a read path it does nothing.
void qor_rtp_Scanf(void);
