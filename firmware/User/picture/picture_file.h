#pragma once
// Picture files on volume 0: opened after a check that the card is still the
// one mounted, read a row at a time, and the console line that says why the
// card or a file could not be read.

#include "Libraries/fatfs/ff.h"

// Words for a FAT module result, for the console. A card that could not be
// brought up (FR_NOT_READY) is told apart by the disk adapter: missing or
// silent, locked, or answering with broken CRCs.
const char* Filesystem_Reason(FRESULT result);

// "SD card not mounted: <reason> (<result>)", the line of a mount that failed.
void Filesystem_ReportNotMounted(FRESULT result);

// After a picture's file call failed with `result`: one console line that says
// why, unless the file or its folder is simply not there. A card that cannot be
// mounted (at the first picture after a swap, say) gets the line of a failed
// mount at start-up; any other failure "picture not read: <reason> (<result>)".
void Filesystem_Report(FRESULT result);

// Opens the picture file at `path` for reading, after asking the card whether
// it is still the one mounted (a swapped card is mounted anew by the open); a
// failure is reported with Filesystem_Report and returned.
FRESULT Filesystem_OpenPicture(FIL* file, const char* path);

// One row of a picture: `count` bytes from byte `offset` of the open `file`
// into `buffer`, `got` of them delivered. Nothing is read once an earlier call
// for the same picture failed (`failure`: FR_OK for none, or the open's
// result); the first failure is reported with Filesystem_Report and returned.
FRESULT Filesystem_ReadRow(FIL* file, FRESULT failure, DWORD offset, BYTE* buffer, UINT count, UINT* got);
