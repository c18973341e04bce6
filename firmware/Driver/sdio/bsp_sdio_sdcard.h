#pragma once
// Placeholder for the SD card driver until it lands.

// Serves the SDIO interrupt.
void SD_ProcessIRQSrc(void);
