// Disk I/O of the FAT module: drive 0 is the SD card (SDIO + DMA), drive 1 has
// no device behind it.

#include "BSP/FATFS/diskio.h"

#include <cstddef>
#include <cstring>

#include "Driver/sdio/bsp_sdio_sdcard.h"

namespace {

constexpr BYTE kDriveSdCard = 0;   // ATA
constexpr UINT kSectorSize = 512;  // SD_BLOCKSIZE
constexpr unsigned kSectorShift = 9;
constexpr DWORD kFixedTimestamp = 0x46210000;  // 2015-01-01 00:00:00
// Drive 0 was brought up and has not failed since. There is no card-detect
// line: a removal or a swap shows up as a failed transfer, or as a card that no
// longer answers from the transfer state when disk_recheck asks it.
bool card_ready = false;
// Why the last bring-up of drive 0 failed.
DISK_FAILURE init_failure = DISK_FAIL_NONE;

DISK_FAILURE failure_of(SD_Error error) {
  switch (error) {
    case SD_OK:
      return DISK_FAIL_NONE;
    case SD_LOCK_UNLOCK_FAILED:
      return DISK_FAIL_LOCKED;
    case SD_CMD_CRC_FAIL:
    case SD_DATA_CRC_FAIL:
    case SD_COM_CRC_FAILED:
      return DISK_FAIL_CRC;
    default:
      return DISK_FAIL_NO_ANSWER;
  }
}

// Byte address of a sector, formed in 64 bits so every 32-bit sector number fits.
uint64_t byte_address(DWORD sector) {
  return (static_cast<uint64_t>(sector >> (32 - kSectorShift)) << 32) | static_cast<uint32_t>(sector << kSectorShift);
}

// After a transfer the card returns to the transfer state. A card that reports
// an error, or that the driver gives up on as busy for too long, fails the transfer.
bool wait_back_in_transfer() {
  SDTransferState state;
  do {
    state = SD_GetStatus();
  } while (state == SD_TRANSFER_BUSY);
  return state == SD_TRANSFER_OK;
}

// One DMA transfer moves at most 65535 words: 511 whole sectors.
constexpr UINT kMaxSectorsPerTransfer = 511;

// Start, wait and the card's return to the transfer state; SD_ERROR when the
// card does not come back.
template <typename Start, typename Wait>
SD_Error transfer(Start start, Wait wait) {
  SD_Error result = start();
  if (result != SD_OK) return result;
  result = wait();
  const bool idle = wait_back_in_transfer();
  if (result == SD_OK && !idle) result = SD_ERROR;
  return result;
}

DRESULT finished(SD_Error result) {
  if (result == SD_OK) return RES_OK;
  card_ready = false;
  return RES_PARERR;
}

DRESULT read_run(BYTE* buff, DWORD sector, UINT count) {
  return finished(SD_ReadRetried([&] {
    return transfer([&] { return SD_ReadMultiBlocks(buff, byte_address(sector), kSectorSize, count); },
                    SD_WaitReadOperation);
  }));
}

DRESULT write_run(const BYTE* buff, DWORD sector, UINT count) {
  return finished(
      transfer([&] { return SD_WriteMultiBlocks(const_cast<BYTE*>(buff), byte_address(sector), kSectorSize, count); },
               SD_WaitWriteOperation));
}

template <typename Buffer, typename Run>
DRESULT in_runs(Buffer buff, DWORD sector, UINT count, Run run) {
  while (count > 0) {
    const UINT now = count < kMaxSectorsPerTransfer ? count : kMaxSectorsPerTransfer;
    const DRESULT result = run(buff, sector, now);
    if (result != RES_OK) return result;
    buff += now * kSectorSize;
    sector += now;
    count -= now;
  }
  return RES_OK;
}

DRESULT read_sectors(BYTE* buff, DWORD sector, UINT count) { return in_runs(buff, sector, count, read_run); }
DRESULT write_sectors(const BYTE* buff, DWORD sector, UINT count) { return in_runs(buff, sector, count, write_run); }

bool word_aligned(const void* buff) { return (reinterpret_cast<uintptr_t>(buff) & 3u) == 0; }

}  // namespace

DSTATUS disk_status(BYTE pdrv) { return pdrv == kDriveSdCard && card_ready ? 0 : STA_NOINIT; }

DSTATUS disk_initialize(BYTE pdrv) {
  if (pdrv != kDriveSdCard) return STA_NOINIT;
  const SD_Error result = SD_Init();
  init_failure = failure_of(result);
  card_ready = result == SD_OK;
  return card_ready ? 0 : STA_NOINIT;
}

void disk_recheck(BYTE pdrv) {
  if (pdrv != kDriveSdCard || !card_ready) return;
  // A card that was taken out, or swapped for another (which starts in its idle
  // state), does not answer CMD13 from the transfer state.
  if (SD_ProbeState() != SD_CARD_TRANSFER) card_ready = false;
}

DISK_FAILURE disk_init_failure(BYTE pdrv) { return pdrv == kDriveSdCard ? init_failure : DISK_FAIL_NONE; }

DRESULT disk_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count) {
  if (pdrv != kDriveSdCard || count == 0) return RES_PARERR;
  if (word_aligned(buff)) return read_sectors(buff, sector, count);
  // The DMA moves whole words: an unaligned buffer goes sector by sector through an aligned one.
  uint32_t scratch[kSectorSize / 4];
  for (UINT i = 0; i < count; ++i) {
    const DRESULT result = read_sectors(reinterpret_cast<BYTE*>(scratch), sector + i, 1);
    if (result != RES_OK) return result;
    std::memcpy(buff + std::size_t{i} * kSectorSize, scratch, kSectorSize);
  }
  return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count) {
  if (pdrv != kDriveSdCard || count == 0) return RES_PARERR;
  if (word_aligned(buff)) return write_sectors(buff, sector, count);
  uint32_t scratch[kSectorSize / 4];
  for (UINT i = 0; i < count; ++i) {
    std::memcpy(scratch, buff + std::size_t{i} * kSectorSize, kSectorSize);
    const DRESULT result = write_sectors(reinterpret_cast<const BYTE*>(scratch), sector + i, 1);
    if (result != RES_OK) return result;
  }
  return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv != kDriveSdCard) return RES_PARERR;
  switch (cmd) {
    case GET_SECTOR_COUNT:
      *static_cast<DWORD*>(buff) = static_cast<DWORD>(SDCardInfo.CardCapacity / kSectorSize);
      break;
    case GET_SECTOR_SIZE:
      *static_cast<WORD*>(buff) = kSectorSize;
      break;
    case GET_BLOCK_SIZE:
      *static_cast<DWORD*>(buff) = 1;  // no erase block size is reported
      break;
    default:
      // CTRL_SYNC: every write is on the card when disk_write returns.
      break;
  }
  return RES_OK;
}

DWORD get_fattime(void) { return kFixedTimestamp; }
