// Disk I/O of the FAT module over a SectorDevice (drive 0 only).
#include "disk_geometry.h"
#include "diskio.h"
#include "sector_device.h"

namespace {

// The FAT module calls these free functions; the device they reach is set by
// the tool around its use of the module.
SectorDevice* g_device = nullptr;
DWORD g_fat_time = card_disk::kFirmwareTime;

bool on_device(BYTE pdrv, DWORD sector, UINT count) {
  return pdrv == 0 && g_device && count != 0 && static_cast<uint64_t>(sector) + count <= g_device->sectors();
}

}  // namespace

namespace card_disk {

void attach(SectorDevice* device) { g_device = device; }

void set_time(DWORD fat_time) { g_fat_time = fat_time; }

}  // namespace card_disk

extern "C" {

DSTATUS disk_status(BYTE pdrv) {
  if (pdrv != 0 || !g_device) return STA_NOINIT;
  return g_device->writable() ? 0 : STA_PROTECT;
}

DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DRESULT disk_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count) {
  if (!on_device(pdrv, sector, count)) return RES_PARERR;
  return g_device->read(sector, count, buff) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count) {
  if (!on_device(pdrv, sector, count)) return RES_PARERR;
  if (!g_device->writable()) return RES_WRPRT;
  return g_device->write(sector, count, buff) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv != 0 || !g_device) return RES_PARERR;
  return answer_geometry_ioctl(cmd, buff, {g_device->sectors(), static_cast<WORD>(SectorDevice::kSectorSize), 1});
}

DWORD get_fattime(void) { return g_fat_time; }

}  // extern "C"
