#pragma once
// The serial transport of the transmit-interface stack. This firmware has no
// such transport: only the two 8080 transports exist.

#if INTERFACE_SPI
#error \
    "INTERFACE_SPI: the transmit-interface stack has no serial transport; select INTERFACE_8080_16B or INTERFACE_8080_8B"
#endif
