#pragma once
// Resistive touch read out of the display module over the display link.

#include "Driver/display_commands.h"

// Binder: init = qor_rtp_init, read = qor_rtp_Scanf.
void QOR_RTP_INIT(void);
// Poll, main loop: the status, and on a sample its position and the acknowledge.
// Prints "fps = %d\n" with the samples counted when more than 1000 ticks have
// passed since the last printout. On a link without a read path it does nothing.
void qor_rtp_Scanf(void);
