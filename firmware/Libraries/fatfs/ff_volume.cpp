// Volumes: the registered work areas, mounting (boot sector, partition
// table, BPB checks) and the volume calls of the API.

#include <string.h>

#include "ff_internal.h"

using namespace ff_layout;

namespace ff_core {

namespace {

enum class BootKind { Fat, OtherBootRecord, NoBootRecord, DiskError };

constexpr BYTE kNoFsinfo = 0x80;  // FATFS::fsi_flag: volume without FSINFO in sector 1

FATFS* work_areas[_VOLUMES];  // registered work areas
WORD mount_count;             // makes stale objects detectable

BootKind check_fs(FATFS* fs, DWORD sect) {
  fs->wflag = 0;
  fs->winsect = kNoSector;
  if (move_window(fs, sect) != FR_OK) return BootKind::DiskError;
  if (ld_word(fs->win + BS_55AA) != kBootSignature) return BootKind::NoBootRecord;
  if (!memcmp(fs->win + BS_FilSysType, "FAT", 3)) return BootKind::Fat;
  if (!memcmp(fs->win + BS_FilSysType32, "FAT32", 5)) return BootKind::Fat;
  return BootKind::OtherBootRecord;
}

// Reads and checks the BPB at bsect and fills the work area.
FRESULT mount_bpb(FATFS* fs, DWORD bsect) {
  const BYTE* win = fs->win;
  const UINT ss = sector_size(fs);
  if (ld_word(win + BPB_BytsPerSec) != ss) return FR_NO_FILESYSTEM;
  BYTE csize = win[BPB_SecPerClus];
  if (!csize || (csize & (csize - 1))) return FR_NO_FILESYSTEM;
  BYTE nfats = win[BPB_NumFATs];
  if (nfats != 1 && nfats != 2) return FR_NO_FILESYSTEM;
  WORD rsv = ld_word(win + BPB_RsvdSecCnt);
  if (!rsv) return FR_NO_FILESYSTEM;
  WORD nroot = ld_word(win + BPB_RootEntCnt);
  if (nroot % entries_per_sector(fs)) return FR_NO_FILESYSTEM;
  DWORD fasize = ld_word(win + BPB_FATSz16);
  if (!fasize) fasize = ld_dword(win + BPB_FATSz32);
  if (!fasize) return FR_NO_FILESYSTEM;
  DWORD tsect = ld_word(win + BPB_TotSec16);
  if (!tsect) tsect = ld_dword(win + BPB_TotSec32);
  // Sector arithmetic in 64 bits: nothing on the card may wrap it.
  uint64_t sysect = static_cast<uint64_t>(rsv) + static_cast<uint64_t>(fasize) * nfats + nroot / entries_per_sector(fs);
  if (tsect <= sysect) return FR_NO_FILESYSTEM;
  if (static_cast<uint64_t>(bsect) + tsect > 0xFFFFFFFFull) return FR_NO_FILESYSTEM;
  DWORD nclst = static_cast<DWORD>((tsect - sysect) / csize);
  if (!nclst || nclst > kMaxFat32Clusters) return FR_NO_FILESYSTEM;
  BYTE fmt = nclst < MIN_FAT16 ? FS_FAT12 : nclst < MIN_FAT32 ? FS_FAT16 : FS_FAT32;

  fs->n_fatent = nclst + 2;
  fs->volbase = bsect;
  fs->fatbase = bsect + rsv;
  fs->database = static_cast<DWORD>(bsect + sysect);
  fs->csize = csize;
  fs->n_fats = nfats;
  fs->fsize = fasize;
  fs->n_rootdir = nroot;
  uint64_t fat_bytes;
  if (fmt == FS_FAT32) {
    if (nroot != 0 || ld_word(win + BPB_FSVer) != 0) return FR_NO_FILESYSTEM;
    fs->dirbase = ld_dword(win + BPB_RootClus);
    if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
    fat_bytes = static_cast<uint64_t>(fs->n_fatent) * 4;
  } else {
    if (nroot == 0) return FR_NO_FILESYSTEM;
    fs->dirbase = fs->fatbase + fasize * nfats;
    fat_bytes = fmt == FS_FAT16 ? static_cast<uint64_t>(fs->n_fatent) * 2
                                : static_cast<uint64_t>(fs->n_fatent) * 3 / 2 + (fs->n_fatent & 1);
  }
  if (static_cast<uint64_t>(fasize) * ss < fat_bytes) return FR_NO_FILESYSTEM;  // FAT too small for the clusters

  fs->last_clust = fs->free_clust = kUnknown;
  // FSINFO is kept up to date only where this module expects it, in sector 1.
  fs->fsi_flag = kNoFsinfo;
  if (fmt == FS_FAT32 && ld_word(win + BPB_FSInfo) == 1) fs->fsi_flag = 0;
  if (!fs->fsi_flag && move_window(fs, bsect + 1) == FR_OK) {
    win = fs->win;
    if (ld_dword(win + FSI_LeadSig) == kFsiLeadSig && ld_dword(win + FSI_StrucSig) == kFsiStrucSig &&
        ld_dword(win + FSI_TrailSig) == kFsiTrailSig) {
      DWORD fre = ld_dword(win + FSI_Free_Count);
      DWORD nxt = ld_dword(win + FSI_Nxt_Free);
      // Hints that cannot be right are dropped, not trusted.
      if (fre <= nclst) fs->free_clust = fre;
      if (valid_cluster(fs, nxt)) fs->last_clust = nxt;
    }
  }
  fs->fs_type = fmt;
  fs->id = ++mount_count;
  return FR_OK;
}

}  // namespace

FRESULT find_volume(const TCHAR** path, FATFS** rfs, bool wmode) {
  *rfs = nullptr;
  int vol = ld_number(path);
  if (vol < 0) return FR_INVALID_DRIVE;
  FATFS* fs = work_areas[vol];
  if (!fs) return FR_NOT_ENABLED;
  *rfs = fs;
  if (fs->fs_type) {
    DSTATUS stat = disk_status(fs->drv);
    if (!(stat & STA_NOINIT)) {
      if (wmode && (stat & STA_PROTECT)) return FR_WRITE_PROTECTED;
      return FR_OK;
    }
  }
  // Not mounted (or the drive lost its initialisation): mount now.
  fs->fs_type = 0;
  fs->drv = static_cast<BYTE>(vol);
  DSTATUS stat = disk_initialize(fs->drv);
  if (stat & STA_NOINIT) return FR_NOT_READY;
  if (wmode && (stat & STA_PROTECT)) return FR_WRITE_PROTECTED;
  WORD ss = 0;
  if (disk_ioctl(fs->drv, GET_SECTOR_SIZE, &ss) != RES_OK || ss < _MIN_SS || ss > _MAX_SS || (ss & (ss - 1)))
    return FR_DISK_ERR;
  fs->ssize = ss;

  DWORD bsect = 0;
  BootKind kind = check_fs(fs, bsect);
  if (kind == BootKind::OtherBootRecord) {
    // A partition table: take the first partition that holds a FAT volume.
    BYTE table[kPartitions * SZ_PTE];
    memcpy(table, fs->win + MBR_Table, sizeof table);
    for (UINT i = 0; i < kPartitions; i++) {
      const BYTE* pte = table + std::size_t{i} * SZ_PTE;
      DWORD start = ld_dword(pte + PTE_StLba);
      if (!pte[PTE_System] || !start) continue;
      // An entry that cannot be read does not hide the ones after it.
      kind = check_fs(fs, start);
      if (kind == BootKind::Fat) {
        bsect = start;
        break;
      }
    }
  }
  if (kind == BootKind::DiskError) return FR_DISK_ERR;
  if (kind != BootKind::Fat) return FR_NO_FILESYSTEM;
  return mount_bpb(fs, bsect);
}

FRESULT validate(FATFS* fs, WORD id) {
  if (!fs || !fs->fs_type || fs->id != id || (disk_status(fs->drv) & STA_NOINIT)) return FR_INVALID_OBJECT;
  return FR_OK;
}

int ld_number(const TCHAR** path) {
  const TCHAR* tp = *path;
  if (!tp) return -1;
  const TCHAR* tt = tp;
  while (static_cast<BYTE>(*tt) >= 0x20 && *tt != ':') tt++;
  if (*tt != ':') return 0;  // no drive prefix: volume 0
  if (tt - tp == 1 && tp[0] >= '0' && tp[0] < '0' + _VOLUMES) {
    *path = tt + 1;
    return tp[0] - '0';
  }
  return -1;
}

FATFS* registered(int vol) { return (vol >= 0 && vol < _VOLUMES) ? work_areas[vol] : nullptr; }

}  // namespace ff_core

using namespace ff_core;

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
  const TCHAR* rp = path;
  int vol = ff_core::ld_number(&rp);
  if (vol < 0) return FR_INVALID_DRIVE;
  if (work_areas[vol]) work_areas[vol]->fs_type = 0;  // the old work area is dropped
  if (fs) fs->fs_type = 0;
  work_areas[vol] = fs;
  if (!fs || opt != 1) return FR_OK;
  FATFS* rfs;
  return find_volume(&path, &rfs, false);
}

FRESULT f_syncvol(const TCHAR* path) {
  FATFS* fs;
  FRESULT res = find_volume(&path, &fs, true);
  if (res != FR_OK) return res;
  return sync_fs(fs);
}
