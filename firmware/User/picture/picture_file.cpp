/*
 * Turns FAT module results into console text and wraps the open and the row reads of a picture so
 * that a failure is printed once. The caller passes the result of Filesystem_OpenPicture into the
 * first Filesystem_ReadRow and each returned result into the next; that chain stops further reads
 * and repeated lines, as no state is kept here. Only FR_NOT_READY needs more than the table: its
 * cause is asked of the disk adapter while the text is built.
 */
#include "User/picture/picture_file.h"

#include <cstdio>

#include "BSP/FATFS/diskio.h"

namespace {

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
// The result's number is the index, so the texts must stay in FRESULT order; this catches a wrong
// count but not two swapped entries.
static_assert(kResultCount == FR_INVALID_PARAMETER + 1, "one text per result");

const char* result_text(FRESULT result) {
  const auto index = static_cast<unsigned>(result);
  return index < kResultCount ? kResultText[index] : "unknown result";
}

// Results that only a mount gives: the card is not mounted after them.
bool mount_failed(FRESULT result) { return result == FR_NOT_READY || result == FR_NO_FILESYSTEM; }

}  // namespace

const char* Filesystem_Reason(FRESULT result) {
  if (result != FR_NOT_READY) return result_text(result);
  switch (disk_init_failure(0)) {
    case DISK_FAIL_LOCKED:
      return "the card is locked with a password";
    case DISK_FAIL_CRC:
      return "the card's answers fail their CRC (bad contact, or a damaged card)";
    default:
      return result_text(result);
  }
}

void Filesystem_ReportNotMounted(FRESULT result) {
  printf("SD card not mounted: %s (%d)\r\n", Filesystem_Reason(result), static_cast<int>(result));
}

void Filesystem_Report(FRESULT result) {
  // Open and read pass every result here unfiltered, so success has to leave silently too.
  if (result == FR_OK || result == FR_NO_FILE || result == FR_NO_PATH) return;
  if (mount_failed(result)) {
    Filesystem_ReportNotMounted(result);
  } else {
    printf("picture not read: %s (%d)\r\n", Filesystem_Reason(result), static_cast<int>(result));
  }
}

FRESULT Filesystem_OpenPicture(FIL* file, const char* path) {
  disk_recheck(0);
  const FRESULT result = f_open(file, path, FA_READ);
  Filesystem_Report(result);
  return result;
}

FRESULT Filesystem_ReadRow(FIL* file, FRESULT failure, DWORD offset, BYTE* buffer, UINT count, UINT* got) {
  *got = 0;
  // Leaves before the report, so a failure carried over from an earlier row is not printed again;
  // got is already 0.
  if (failure != FR_OK) return failure;
  failure = f_lseek(file, offset);
  // Reaching the end of the file is no failure: if 100 bytes remain of a 600-byte row, the result
  // is FR_OK with got = 100, and the caller must check got.
  if (failure == FR_OK) failure = f_read(file, buffer, count, got);
  Filesystem_Report(failure);
  return failure;
}
