#pragma once
// The control-code answers of a disk whose geometry stays fixed while it is in
// (the host's RAM disks and image files); unknown codes are refused.

#include "diskio.h"

struct DiskGeometry {
  DWORD sector_count;
  WORD sector_size;
  DWORD block_size;  // erase block in sectors, 1 when unknown
};

inline DRESULT answer_geometry_ioctl(BYTE cmd, void* buff, const DiskGeometry& geometry) {
  switch (cmd) {
    case CTRL_SYNC:
      return RES_OK;  // every sector is on the medium once disk_write returns
    case GET_SECTOR_COUNT:
      *static_cast<DWORD*>(buff) = geometry.sector_count;
      return RES_OK;
    case GET_SECTOR_SIZE:
      *static_cast<WORD*>(buff) = geometry.sector_size;
      return RES_OK;
    case GET_BLOCK_SIZE:
      *static_cast<DWORD*>(buff) = geometry.block_size;
      return RES_OK;
    default:
      return RES_PARERR;
  }
}
