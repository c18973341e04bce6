// The sector window, FAT entries and cluster chains. Every chain walk is
// bounded by the volume's cluster count, so a cycle on the card ends it.

#include <string.h>

#include "ff_internal.h"

using namespace ff_layout;

namespace ff_core {

//---------------------------------------------------------------------------
// Sector window
//---------------------------------------------------------------------------

FRESULT sync_window(FATFS* fs) {
  // The window is a one-sector write-back cache: editors of win[] set wflag, and the change
  // reaches the card only here. A clean window costs no disk access.
  if (!fs->wflag) return FR_OK;
  DWORD wsect = fs->winsect;
  if (disk_write(fs->drv, fs->win, wsect, 1) != RES_OK) return FR_DISK_ERR;
  fs->wflag = 0;
  // A FAT sector goes to every FAT copy.
  if (wsect - fs->fatbase < fs->fsize) {
    // The unsigned subtraction in the test wraps to a huge value for sectors before the FAT, so
    // one comparison checks both ends. With two copies the loop runs once, fsize sectors further
    // on.
    for (BYTE n = fs->n_fats; n >= 2; n--) {
      wsect += fs->fsize;
      if (disk_write(fs->drv, fs->win, wsect, 1) != RES_OK) return FR_DISK_ERR;
    }
  }
  return FR_OK;
}

// Pending changes are written before the sector is replaced, and if that write fails the old
// content stays. Pointers into win[] refer to other data once another sector is loaded.
FRESULT move_window(FATFS* fs, DWORD sector) {
  if (sector == fs->winsect) return FR_OK;
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (disk_read(fs->drv, fs->win, sector, 1) != RES_OK) {
    fs->winsect = kNoSector;  // window content is undefined now
    return FR_DISK_ERR;
  }
  fs->winsect = sector;
  return FR_OK;
}

// FSINFO is built in the window itself, so pending changes must be flushed first.
FRESULT sync_fs(FATFS* fs) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1) {
    memset(fs->win, 0, sector_size(fs));
    st_dword(fs->win + FSI_LeadSig, kFsiLeadSig);
    st_dword(fs->win + FSI_StrucSig, kFsiStrucSig);
    st_dword(fs->win + FSI_Free_Count, fs->free_clust);
    st_dword(fs->win + FSI_Nxt_Free, fs->last_clust);
    st_dword(fs->win + FSI_TrailSig, kFsiTrailSig);
    fs->winsect = fs->volbase + 1;
    if (disk_write(fs->drv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
    // Cleared only after a successful write, so a failed one is tried again at the next sync.
    fs->fsi_flag = 0;
  }
  if (disk_ioctl(fs->drv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
  return FR_OK;
}

//---------------------------------------------------------------------------
// FAT access
//---------------------------------------------------------------------------

DWORD get_fat(FATFS* fs, DWORD clst) {
  // Data clusters start at 2, so 1 can't be a real link and serves as the error value.
  if (!valid_cluster(fs, clst)) return 1;
  const UINT ss = sector_size(fs);
  switch (fs->fs_type) {
    case FS_FAT12: {
      // 12-bit entries may straddle two sectors.
      UINT bc = clst + clst / 2;
      // With 512-byte sectors, cluster 341 starts at byte 341 + 170 = 511: its low byte ends one
      // sector and its high byte opens the next. The first byte is kept in wc because the second
      // move may replace the window.
      if (move_window(fs, fs->fatbase + bc / ss) != FR_OK) return kFatDiskError;
      UINT wc = fs->win[bc % ss];
      bc++;
      if (move_window(fs, fs->fatbase + bc / ss) != FR_OK) return kFatDiskError;
      wc |= static_cast<UINT>(fs->win[bc % ss]) << 8;
      return (clst & 1) ? (wc >> 4) : (wc & 0xFFF);
    }
    case FS_FAT16:
      if (move_window(fs, fs->fatbase + clst / (ss / 2)) != FR_OK) return kFatDiskError;
      return ld_word(fs->win + clst * 2 % ss);
    default:
      if (move_window(fs, fs->fatbase + clst / (ss / 4)) != FR_OK) return kFatDiskError;
      return ld_dword(fs->win + clst * 4 % ss) & 0x0FFFFFFF;
  }
}

// Changes the entry in the window only; a later window move or sync writes it out.
FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
  if (!valid_cluster(fs, clst)) return FR_INT_ERR;
  const UINT ss = sector_size(fs);
  FRESULT res;
  switch (fs->fs_type) {
    case FS_FAT12: {
      UINT bc = clst + clst / 2;
      res = move_window(fs, fs->fatbase + bc / ss);
      if (res != FR_OK) return res;
      BYTE* p = fs->win + bc % ss;
      *p = (clst & 1) ? static_cast<BYTE>((*p & 0x0F) | (static_cast<BYTE>(val) << 4)) : static_cast<BYTE>(val);
      // Set before the second move, or a first byte at the end of a sector would be dropped
      // instead of written. For 0xABC in an odd cluster, this byte takes C in its high nibble and
      // the next byte becomes 0xAB.
      fs->wflag = 1;
      bc++;
      res = move_window(fs, fs->fatbase + bc / ss);
      if (res != FR_OK) return res;
      p = fs->win + bc % ss;
      *p = (clst & 1) ? static_cast<BYTE>(val >> 4)
                      : static_cast<BYTE>((*p & 0xF0) | (static_cast<BYTE>(val >> 8) & 0x0F));
      break;
    }
    case FS_FAT16:
      res = move_window(fs, fs->fatbase + clst / (ss / 2));
      if (res != FR_OK) return res;
      st_word(fs->win + clst * 2 % ss, static_cast<WORD>(val));
      break;
    default: {
      res = move_window(fs, fs->fatbase + clst / (ss / 4));
      if (res != FR_OK) return res;
      BYTE* p = fs->win + clst * 4 % ss;
      // The top four bits of a FAT32 entry are reserved and kept.
      st_dword(p, (val & 0x0FFFFFFF) | (ld_dword(p) & 0xF0000000));
      break;
    }
  }
  fs->wflag = 1;
  return FR_OK;
}

// Success gives the following cluster, or 0 at the end of the chain; on an error *next is left
// untouched.
FRESULT chain_next(FATFS* fs, DWORD clst, DWORD* next) {
  DWORD v = get_fat(fs, clst);
  if (v == kFatDiskError) return FR_DISK_ERR;
  if (v < 2) return FR_INT_ERR;  // free or reserved entry inside a chain
  if (valid_cluster(fs, v)) {
    *next = v;
    return FR_OK;
  }
  if (is_eoc(fs, v)) {
    *next = 0;
    return FR_OK;
  }
  return FR_INT_ERR;  // bad-cluster mark or a cluster beyond the volume
}

FRESULT remove_chain(FATFS* fs, DWORD clst) {
  if (!valid_cluster(fs, clst)) return FR_INT_ERR;
  // A chain cannot be longer than the volume; the bound also stops cycles.
  for (DWORD n = 0; n < fs->n_fatent - 2; n++) {
    // The link must be read before the entry is zeroed, since it is the only way to the rest of
    // the chain.
    DWORD v = get_fat(fs, clst);
    if (v == kFatDiskError) return FR_DISK_ERR;
    if (v < 2) return FR_INT_ERR;  // already free: cycle or cross-link
    FRESULT res = put_fat(fs, clst, 0);
    if (res != FR_OK) return res;
    // Skips an unknown count (0xFFFFFFFF) and keeps the total from passing the number of clusters.
    if (fs->free_clust < fs->n_fatent - 2) {
      fs->free_clust++;
      fs->fsi_flag |= 1;
    }
    if (is_eoc(fs, v)) return FR_OK;
    if (!valid_cluster(fs, v)) return FR_INT_ERR;
    clst = v;
  }
  return FR_INT_ERR;
}

// Extends the chain ending at clst, or starts a new one when clst is 0. Returns the cluster, 0
// when full, 1 for a bad chain or kFatDiskError; chain_result turns these into result codes.
DWORD create_chain(FATFS* fs, DWORD clst) {
  DWORD scl;
  if (clst == 0) {
    scl = fs->last_clust;
    if (!valid_cluster(fs, scl)) scl = 1;
  } else {
    DWORD v = get_fat(fs, clst);
    if (v == kFatDiskError) return kFatDiskError;
    if (v < 2) return 1;
    if (valid_cluster(fs, v)) return v;  // already followed by a cluster
    scl = clst;
  }
  if (fs->free_clust == 0) return 0;
  // The search starts after scl and wraps. With n_fatent 10 and scl 7 it tries 8, 9, then 2 to 7.
  DWORD ncl = scl;
  for (;;) {
    ncl++;
    if (ncl >= fs->n_fatent) {
      ncl = 2;
      if (ncl > scl) return 0;
    }
    DWORD v = get_fat(fs, ncl);
    if (v == kFatDiskError) return kFatDiskError;
    if (v == 0) break;
    if (ncl == scl) return 0;  // went round once: no free cluster
  }
  // The new cluster is marked as the end before it is linked, so the chain never points at a free
  // entry if the second update fails.
  if (put_fat(fs, ncl, eoc_mark(fs)) != FR_OK) return kFatDiskError;
  if (clst != 0 && put_fat(fs, clst, ncl) != FR_OK) return kFatDiskError;
  fs->last_clust = ncl;
  if (fs->free_clust != kUnknown && fs->free_clust > 0) fs->free_clust--;
  fs->fsi_flag |= 1;
  return ncl;
}

FRESULT chain_result(DWORD ncl, FRESULT when_full, DWORD* out) {
  if (ncl == 0) return when_full;
  if (ncl == 1) return FR_INT_ERR;
  if (ncl == kFatDiskError) return FR_DISK_ERR;
  *out = ncl;
  return FR_OK;
}

// The window doubles as the zero buffer, hence the flush first. Directory scans stop at a zero
// name byte, so a cluster added to a directory must be blank.
FRESULT clear_cluster(FATFS* fs, DWORD clst) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  DWORD sect = clust2sect(fs, clst);
  memset(fs->win, 0, sector_size(fs));
  for (UINT n = 0; n < fs->csize; n++) {
    if (disk_write(fs->drv, fs->win, sect + n, 1) != RES_OK) {
      // The window holds zeros by now, so it must no longer pass for its former sector.
      fs->winsect = kNoSector;
      return FR_DISK_ERR;
    }
  }
  fs->winsect = sect;  // the window now mirrors the cluster's first sector
  return FR_OK;
}

}  // namespace ff_core
