// Placeholder for the SD card driver until it lands.
#include "Driver/sdio/bsp_sdio_sdcard.h"

void SD_ProcessIRQSrc(void) {}
