#pragma once
// Volume 0 (the SD card) at start-up.

#include <cstdint>

#include "Libraries/fatfs/ff.h"

// The work area of volume 0, registered by Filesystem_Mount and never released.
extern FATFS fs;
// The result of the last mount or format step.
extern FRESULT res_sd;

// Start-up, after the keys are set up: registers and mounts volume 0. Returns 1
// when it mounted at the first attempt, else 0 (no card, no FAT volume, a read
// error), with the reason in words on the console. A card without a FAT volume
// is formatted only while KEY2 is held.
uint8_t Filesystem_Mount(void);
