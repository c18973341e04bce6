#include "User/picture/picture.h"

#include <cstdio>

#include "Driver/key/key.h"
#include "User/picture/picture_file.h"

FATFS fs;
FRESULT res_sd;

namespace {

const TCHAR kVolume[] = "0:";

// Formatting erases the card: it runs only when asked for, by holding KEY2
// (the step key) while the board starts.
bool format_requested() { return KEY2_GET == KEY_ON; }

}  // namespace

uint8_t Filesystem_Mount(void) {
  res_sd = f_mount(&fs, kVolume, 1);
  if (res_sd == FR_OK) return 1;
  if (res_sd != FR_NO_FILESYSTEM) {
    Filesystem_ReportNotMounted(res_sd);
    return 0;
  }

  if (!format_requested()) {
    printf("SD card has no FAT volume; hold KEY2 while the board starts to format it (erases the card)\r\n");
    return 0;
  }
  printf("formatting the SD card\r\n");
  res_sd = f_mkfs(kVolume, 0, 0);
  if (res_sd != FR_OK) {
    printf("format failed: %s (%d)\r\n", Filesystem_Reason(res_sd), static_cast<int>(res_sd));
    return 0;
  }
  res_sd = f_mount(nullptr, kVolume, 1);
  res_sd = f_mount(&fs, kVolume, 1);
  return 0;
}
