#include "User/picture/picture.h"

#include <cstdio>

#include "Driver/key/key.h"

FATFS fs;
FRESULT res_sd;

namespace {

const TCHAR kVolume[] = "0:";

// What each FAT module result means for the card, for the console.
constexpr const char* kResultText[] = {
    "done",                                           // FR_OK
    "the card failed a read or write",                // FR_DISK_ERR
    "the volume's structures are inconsistent",       // FR_INT_ERR
    "no card answers (missing, or failed to start)",  // FR_NOT_READY
    "file not found",                                 // FR_NO_FILE
    "folder not found",                               // FR_NO_PATH
    "the name is not valid",                          // FR_INVALID_NAME
    "access denied or the volume is full",            // FR_DENIED
    "the name exists already",                        // FR_EXIST
    "the file or folder is no longer valid",          // FR_INVALID_OBJECT
    "the card is write-protected",                    // FR_WRITE_PROTECTED
    "no such drive",                                  // FR_INVALID_DRIVE
    "the volume has no work area",                    // FR_NOT_ENABLED
    "the card holds no FAT volume",                   // FR_NO_FILESYSTEM
    "the card is too small or its size is unknown",   // FR_MKFS_ABORTED
    "timed out",                                      // FR_TIMEOUT
    "the file is locked",                             // FR_LOCKED
    "not enough memory",                              // FR_NOT_ENOUGH_CORE
    "too many open files",                            // FR_TOO_MANY_OPEN_FILES
    "a parameter is not valid",                       // FR_INVALID_PARAMETER
};
constexpr unsigned kResultCount = sizeof kResultText / sizeof kResultText[0];
static_assert(kResultCount == FR_INVALID_PARAMETER + 1, "one text per result");

const char* result_text(FRESULT result) {
  const auto index = static_cast<unsigned>(result);
  return index < kResultCount ? kResultText[index] : "unknown result";
}

// Formatting erases the card: it runs only when asked for, by holding KEY2
// (the step key) while the board starts.
bool format_requested() { return KEY2_GET == KEY_ON; }

}  // namespace

uint8_t Filesystem_Mount(void) {
  res_sd = f_mount(&fs, kVolume, 1);
  if (res_sd == FR_OK) return 1;
  if (res_sd != FR_NO_FILESYSTEM) {
    printf("SD card not mounted: %s (%d)\r\n", result_text(res_sd), static_cast<int>(res_sd));
    return 0;
  }

  if (!format_requested()) {
    printf("SD card has no FAT volume; hold KEY2 while the board starts to format it (erases the card)\r\n");
    return 0;
  }
  printf("formatting the SD card\r\n");
  res_sd = f_mkfs(kVolume, 0, 0);
  if (res_sd != FR_OK) {
    printf("format failed: %s (%d)\r\n", result_text(res_sd), static_cast<int>(res_sd));
    return 0;
  }
  res_sd = f_mount(nullptr, kVolume, 1);
  res_sd = f_mount(&fs, kVolume, 1);
  return 0;
}
