// Disk I/O contract between the FAT module and the storage drivers.
// The FAT module calls these; each board (or tool) provides them.
#ifndef QOR_DISKIO_H
#define QOR_DISKIO_H

#include "integer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;  // STA_* bits

typedef enum {
  RES_OK = 0,      // done
  RES_ERROR = 1,   // read/write error
  RES_WRPRT = 2,   // write protected
  RES_NOTRDY = 3,  // not ready
  RES_PARERR = 4   // invalid parameter or driver failure
} DRESULT;

// Drive numbers of this board.
#define ATA 0        // SD card, volume "0:"
#define SPI_FLASH 1  // no device behind it, volume "1:"

// Status bits
#define STA_NOINIT 0x01   // drive not initialised
#define STA_NODISK 0x02   // no medium
#define STA_PROTECT 0x04  // write protected

// Control codes
#define CTRL_SYNC 0         // finish pending writes
#define GET_SECTOR_COUNT 1  // DWORD: number of sectors
#define GET_SECTOR_SIZE 2   // WORD: bytes per sector
#define GET_BLOCK_SIZE 3    // DWORD: erase block in sectors (1 = unknown)
#define CTRL_TRIM 4         // not served

// Status of drive pdrv: STA_NOINIT until disk_initialize succeeds, and again
// after a failed transfer or when disk_recheck found the card gone. Main loop.
DSTATUS disk_status(BYTE pdrv);
// Brings drive pdrv up; 0 when ready, else STA_NOINIT.
DSTATUS disk_initialize(BYTE pdrv);
// Reads count sectors from sector on into buff (any alignment).
DRESULT disk_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count);
// Writes count sectors; on the medium when it returns RES_OK.
DRESULT disk_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count);
// Answers the control codes above.
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);
// Packed FAT time stamp for everything written.
DWORD get_fattime(void);

// This board's own. There is no card-detect line: before a file is opened,
// disk_recheck asks the card in the slot whether it is still the one brought
// up; if not (taken out, or swapped), drive pdrv reports STA_NOINIT and the
// open brings up the card that is there.
void disk_recheck(BYTE pdrv);
// For the console: why the last disk_initialize of drive pdrv failed.
typedef enum {
  DISK_FAIL_NONE = 0,       // it succeeded, or nothing was tried yet
  DISK_FAIL_NO_ANSWER = 1,  // no card answers, or it stays busy or cannot be used
  DISK_FAIL_LOCKED = 2,     // the card is password-locked
  DISK_FAIL_CRC = 3         // the card's answers (or its register data) fail their CRC
} DISK_FAILURE;
DISK_FAILURE disk_init_failure(BYTE pdrv);

#ifdef __cplusplus
}
#endif

#endif
