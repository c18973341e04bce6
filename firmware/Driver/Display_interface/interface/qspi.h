#pragma once
// The four-data-line serial transport of the transmit-interface stack. This
// firmware has no such transport: only the two 8080 transports exist.

#if INTERFACE_QSPI
#error \
    "INTERFACE_QSPI: the transmit-interface stack has no four-line serial transport; select INTERFACE_8080_16B or INTERFACE_8080_8B"
#endif
