// Formatter: writes a partition table (or none), a FAT12/16/32 boot sector,
// the FAT and an empty root directory. The cluster size comes from the
// volume size unless the caller gives one; the FAT type follows from the
// resulting cluster count.
#include <string.h>

#include "ff_internal.h"

using namespace ff_layout;

namespace {

constexpr DWORD kPartitionStart = 63;  // first sector of the one partition (sfd 0)
constexpr UINT kRootEntries = 512;     // FAT12/16 root directory entries
constexpr BYTE kNumFats = 1;
constexpr WORD kReservedFat16 = 1;
constexpr WORD kReservedFat32 = 32;
constexpr WORD kFsinfoSector = 1;
constexpr WORD kBackupBootSector = 6;
constexpr DWORD kRootCluster = 2;
constexpr BYTE kMedia = 0xF8;  // fixed disk
constexpr WORD kSectorsPerTrack = 63;
constexpr WORD kHeads = 255;
constexpr BYTE kDriveNumber = 0x80;
constexpr BYTE kExtBootSig = 0x29;
constexpr DWORD kMinVolumeSectors = 128;
constexpr UINT kMaxClusterSectors = 128;
constexpr DWORD kMaxAlignSectors = 32768;

// Cluster counts that two common readings of the FAT type rule disagree on
// (one says FAT12 below 4086, the other below 4085; likewise at 65525) are
// never written, so every reader sees the same type.
constexpr DWORD kMaxFat12Clusters = MIN_FAT16 - 2;  // 4084
constexpr DWORD kMaxFat16Clusters = MIN_FAT32 - 2;  // 65524

// Partition types
constexpr BYTE kPartFat12 = 0x01;
constexpr BYTE kPartFat16Small = 0x04;  // below 32 MiB
constexpr BYTE kPartFat16 = 0x06;
constexpr BYTE kPartFat32Lba = 0x0C;
constexpr uint64_t kSmallFat16Bytes = 32ull << 20;

// Automatic cluster size: volume size limit in MiB, cluster size in bytes.
struct AutoCluster {
  DWORD max_mib;
  DWORD bytes;
};
constexpr AutoCluster kAutoClusters[] = {
    {2, 512},
    {128, 2048},
    {256, 4096},
    {512, 8192},  // FAT12 and FAT16 sizes
    {8192, 4096},
    {16384, 8192},
    {32768, 16384},  // FAT32 sizes
    {0xFFFFFFFF, 32768},
};

struct Layout {
  BYTE fmt;
  DWORD rsv;     // reserved sectors
  DWORD fatsz;   // sectors per FAT
  DWORD dirsz;   // root directory sectors (FAT12/16)
  DWORD n_clst;  // clusters
  DWORD tot;     // sectors in the volume as recorded in the BPB
};

DWORD fat_bytes(BYTE fmt, DWORD entries) {
  switch (fmt) {
    case FS_FAT12:
      return (entries * 3 + 1) / 2;
    case FS_FAT16:
      return entries * 2;
    default:
      return entries * 4;
  }
}

// Lays out a volume of n_vol sectors starting at b_vol for type fmt; the data
// area starts on an n_align boundary. false when nothing fits.
bool plan(BYTE fmt, DWORD n_vol, DWORD b_vol, UINT ss, DWORD au, DWORD n_align, Layout* l) {
  l->fmt = fmt;
  l->rsv = fmt == FS_FAT32 ? kReservedFat32 : kReservedFat16;
  l->dirsz = fmt == FS_FAT32 ? 0 : kRootEntries * SZ_DIRE / ss;
  if (n_vol <= l->rsv + l->dirsz) return false;
  // The FAT must cover every cluster the rest of the volume could hold.
  DWORD upper = (n_vol - l->rsv - l->dirsz) / au;
  l->fatsz = (fat_bytes(fmt, upper + 2) + ss - 1) / ss;
  DWORD data = l->rsv + l->fatsz * kNumFats + l->dirsz;
  DWORD pad = (n_align - (b_vol + data) % n_align) % n_align;
  if (fmt == FS_FAT32) {
    l->rsv += pad;  // FAT32 aligns through its reserved area
  } else {
    l->fatsz += pad;  // FAT12/16 through a larger FAT
  }
  data += pad;
  if (n_vol <= data) return false;
  l->n_clst = (n_vol - data) / au;
  l->tot = n_vol;
  return l->n_clst > 0;
}

// Caps the clusters so that the count is clearly inside its type's range.
void cap(Layout* l, DWORD max, DWORD au) {
  if (l->n_clst <= max) return;
  l->tot -= (l->n_clst - max) * au;
  l->n_clst = max;
}

// Chooses the FAT type from the cluster count.
FRESULT choose(DWORD n_vol, DWORD b_vol, UINT ss, DWORD au, DWORD n_align, Layout* l) {
  Layout l12{}, l16{}, l32{};
  if (!plan(FS_FAT12, n_vol, b_vol, ss, au, n_align, &l12)) return FR_MKFS_ABORTED;
  if (l12.n_clst < MIN_FAT16) {
    *l = l12;
    cap(l, kMaxFat12Clusters, au);
    return FR_OK;
  }
  if (!plan(FS_FAT16, n_vol, b_vol, ss, au, n_align, &l16)) return FR_MKFS_ABORTED;
  if (l16.n_clst < MIN_FAT16) {
    *l = l12;  // the larger FAT16 table would push the count back under the FAT12 limit
    cap(l, kMaxFat12Clusters, au);
    return FR_OK;
  }
  if (l16.n_clst < MIN_FAT32) {
    *l = l16;
    cap(l, kMaxFat16Clusters, au);
    return FR_OK;
  }
  if (!plan(FS_FAT32, n_vol, b_vol, ss, au, n_align, &l32)) return FR_MKFS_ABORTED;
  if (l32.n_clst < MIN_FAT32) {
    *l = l16;
    cap(l, kMaxFat16Clusters, au);
    return FR_OK;
  }
  if (l32.n_clst > kMaxFat32Clusters) return FR_MKFS_ABORTED;  // clusters too small for the card
  *l = l32;
  return FR_OK;
}

DWORD auto_cluster_sectors(DWORD n_vol, UINT ss) {
  const uint64_t size = static_cast<uint64_t>(n_vol) * ss;
  DWORD bytes = kAutoClusters[0].bytes;
  for (const AutoCluster& a : kAutoClusters) {
    bytes = a.bytes;
    if (size <= (static_cast<uint64_t>(a.max_mib) << 20)) break;
  }
  DWORD au = bytes / ss;
  if (au < 1) au = 1;
  if (au > kMaxClusterSectors) au = kMaxClusterSectors;
  return au;
}

// au as the caller gave it: 1..128 sectors, or a size in bytes; 0 when not usable.
DWORD caller_cluster_sectors(UINT au, UINT ss) {
  if (!au || (au & (au - 1))) return 0;
  if (au <= kMaxClusterSectors) return au;
  if (au < ss) return 0;
  au /= ss;
  return au <= kMaxClusterSectors ? au : 0;
}

// Cylinder/head/sector form of an LBA for the partition table (1023/254/63 past its range).
void st_chs(BYTE* p, DWORD lba) {
  DWORD cyl = lba / (static_cast<DWORD>(kHeads) * kSectorsPerTrack);
  DWORD rem = lba % (static_cast<DWORD>(kHeads) * kSectorsPerTrack);
  BYTE head = static_cast<BYTE>(rem / kSectorsPerTrack);
  BYTE sect = static_cast<BYTE>(rem % kSectorsPerTrack + 1);
  if (cyl > 1023) {
    cyl = 1023;
    head = kHeads - 1;
    sect = kSectorsPerTrack;
  }
  p[0] = head;
  p[1] = static_cast<BYTE>(sect | ((cyl >> 2) & 0xC0));
  p[2] = static_cast<BYTE>(cyl);
}

FRESULT write_sector(BYTE pdrv, const BYTE* buf, DWORD sect) {
  return disk_write(pdrv, buf, sect, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT write_zeros(BYTE pdrv, BYTE* buf, UINT ss, DWORD sect, DWORD count) {
  memset(buf, 0, ss);
  for (DWORD n = 0; n < count; n++) {
    FRESULT res = write_sector(pdrv, buf, sect + n);
    if (res != FR_OK) return res;
  }
  return FR_OK;
}

void build_boot_sector(BYTE* b, UINT ss, const Layout& l, DWORD b_vol, DWORD au) {
  memset(b, 0, ss);
  const bool fat32 = l.fmt == FS_FAT32;
  // Jump over the BPB to where boot code would start.
  b[BS_jmpBoot] = 0xEB;
  b[BS_jmpBoot + 1] = fat32 ? 0x58 : 0x3C;
  b[BS_jmpBoot + 2] = 0x90;
  memcpy(b + BS_OEMName, "MSDOS5.0", 8);
  st_word(b + BPB_BytsPerSec, static_cast<WORD>(ss));
  b[BPB_SecPerClus] = static_cast<BYTE>(au);
  st_word(b + BPB_RsvdSecCnt, static_cast<WORD>(l.rsv));
  b[BPB_NumFATs] = kNumFats;
  st_word(b + BPB_RootEntCnt, fat32 ? 0 : static_cast<WORD>(kRootEntries));
  if (l.tot < 0x10000 && !fat32) {
    st_word(b + BPB_TotSec16, static_cast<WORD>(l.tot));
  } else {
    st_dword(b + BPB_TotSec32, l.tot);
  }
  b[BPB_Media] = kMedia;
  st_word(b + BPB_SecPerTrk, kSectorsPerTrack);
  st_word(b + BPB_NumHeads, kHeads);
  st_dword(b + BPB_HiddSec, b_vol);
  const DWORD serial = get_fattime();
  if (fat32) {
    st_dword(b + BPB_FATSz32, l.fatsz);
    st_word(b + BPB_ExtFlags, 0);  // all FAT copies mirrored
    st_word(b + BPB_FSVer, 0);
    st_dword(b + BPB_RootClus, kRootCluster);
    st_word(b + BPB_FSInfo, kFsinfoSector);
    st_word(b + BPB_BkBootSec, kBackupBootSector);
    b[BS_DrvNum32] = kDriveNumber;
    b[BS_BootSig32] = kExtBootSig;
    st_dword(b + BS_VolID32, serial);
    memcpy(b + BS_VolLab32, "NO NAME    ", 11);
    memcpy(b + BS_FilSysType32, "FAT32   ", 8);
  } else {
    st_word(b + BPB_FATSz16, static_cast<WORD>(l.fatsz));
    b[BS_DrvNum] = kDriveNumber;
    b[BS_BootSig] = kExtBootSig;
    st_dword(b + BS_VolID, serial);
    memcpy(b + BS_VolLab, "NO NAME    ", 11);
    memcpy(b + BS_FilSysType, l.fmt == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
  }
  st_word(b + BS_55AA, kBootSignature);
}

void build_fsinfo(BYTE* b, UINT ss, DWORD free_clusters) {
  memset(b, 0, ss);
  st_dword(b + FSI_LeadSig, kFsiLeadSig);
  st_dword(b + FSI_StrucSig, kFsiStrucSig);
  st_dword(b + FSI_Free_Count, free_clusters);
  st_dword(b + FSI_Nxt_Free, kRootCluster);
  st_dword(b + FSI_TrailSig, kFsiTrailSig);
}

void build_mbr(BYTE* b, UINT ss, BYTE fmt, DWORD b_vol, DWORD n_vol) {
  memset(b, 0, ss);
  BYTE* pte = b + MBR_Table;
  pte[PTE_Boot] = 0;
  st_chs(pte + PTE_StHead, b_vol);
  st_chs(pte + PTE_EdHead, b_vol + n_vol - 1);
  pte[PTE_System] = fmt == FS_FAT32 ? kPartFat32Lba
                    : fmt == FS_FAT16
                        ? (static_cast<uint64_t>(n_vol) * ss < kSmallFat16Bytes ? kPartFat16Small : kPartFat16)
                        : kPartFat12;
  st_dword(pte + PTE_StLba, b_vol);
  st_dword(pte + PTE_SizLba, n_vol);
  st_word(b + BS_55AA, kBootSignature);
}

}  // namespace

FRESULT f_mkfs(const TCHAR* path, BYTE sfd, UINT au) {
  if (sfd > 1) return FR_INVALID_PARAMETER;
  if (!path) return FR_INVALID_DRIVE;
  int vol = ff_core::ld_number(&path);
  if (vol < 0) return FR_INVALID_DRIVE;
  FATFS* fs = ff_core::registered(vol);
  if (!fs) return FR_NOT_ENABLED;
  fs->fs_type = 0;  // the volume is remounted on next use
  const BYTE pdrv = static_cast<BYTE>(vol);

  DSTATUS stat = disk_initialize(pdrv);
  if (stat & STA_NOINIT) return FR_NOT_READY;
  if (stat & STA_PROTECT) return FR_WRITE_PROTECTED;
  WORD ss = 0;
  if (disk_ioctl(pdrv, GET_SECTOR_SIZE, &ss) != RES_OK || ss < _MIN_SS || ss > _MAX_SS || (ss & (ss - 1)))
    return FR_DISK_ERR;
  DWORD n_disk = 0;
  if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &n_disk) != RES_OK) return FR_DISK_ERR;
  DWORD n_align = 1;
  if (disk_ioctl(pdrv, GET_BLOCK_SIZE, &n_align) != RES_OK || !n_align || n_align > kMaxAlignSectors ||
      (n_align & (n_align - 1)))
    n_align = 1;

  const DWORD b_vol = sfd ? 0 : kPartitionStart;
  if (n_disk < b_vol || n_disk - b_vol < kMinVolumeSectors) return FR_MKFS_ABORTED;
  const DWORD n_vol = n_disk - b_vol;
  DWORD spc = caller_cluster_sectors(au, ss);
  if (!spc) spc = auto_cluster_sectors(n_vol, ss);

  Layout l{};
  FRESULT res = choose(n_vol, b_vol, ss, spc, n_align, &l);
  if (res != FR_OK) return res;

  BYTE* buf = fs->win;
  fs->winsect = 0xFFFFFFFF;  // the window is used as scratch
  fs->wflag = 0;
  if (!sfd) {
    build_mbr(buf, ss, l.fmt, b_vol, n_vol);
    res = write_sector(pdrv, buf, 0);
    if (res == FR_OK) res = write_zeros(pdrv, buf, ss, 1, b_vol - 1);
    if (res != FR_OK) return res;
  }
  // Reserved area, FAT and root directory start out zero.
  res = write_zeros(pdrv, buf, ss, b_vol, l.rsv + l.fatsz * kNumFats + l.dirsz);
  if (res != FR_OK) return res;
  const DWORD data = b_vol + l.rsv + l.fatsz * kNumFats + l.dirsz;
  if (l.fmt == FS_FAT32) {
    res = write_zeros(pdrv, buf, ss, data, spc);  // root directory cluster
    if (res != FR_OK) return res;
    build_fsinfo(buf, ss, l.n_clst - 1);
    res = write_sector(pdrv, buf, b_vol + kFsinfoSector);
    if (res == FR_OK) res = write_sector(pdrv, buf, b_vol + kBackupBootSector + kFsinfoSector);
    if (res != FR_OK) return res;
  }
  build_boot_sector(buf, ss, l, b_vol, spc);
  res = write_sector(pdrv, buf, b_vol);
  if (res == FR_OK && l.fmt == FS_FAT32) res = write_sector(pdrv, buf, b_vol + kBackupBootSector);
  if (res != FR_OK) return res;

  // First FAT sector: media mark, clean-shutdown entry, and the FAT32 root cluster.
  memset(buf, 0, ss);
  switch (l.fmt) {
    case FS_FAT12:
      buf[0] = kMedia;
      buf[1] = buf[2] = 0xFF;
      break;
    case FS_FAT16:
      st_dword(buf, 0xFFFFFF00u | kMedia);
      break;
    default:
      st_dword(buf, 0x0FFFFF00u | kMedia);
      st_dword(buf + 4, 0x0FFFFFFF);
      st_dword(buf + 8, 0x0FFFFFFF);  // root directory: one cluster, end of chain
      break;
  }
  for (UINT n = 0; n < kNumFats; n++) {
    res = write_sector(pdrv, buf, b_vol + l.rsv + n * l.fatsz);
    if (res != FR_OK) return res;
  }
  return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}
