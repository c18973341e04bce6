// The directory and volume-wide calls of the FAT API. A damaged or hostile
// card gives an error code instead of a fault or a hang: every structure
// read from it is range-checked and every walk is bounded.

#include <string.h>

#include "ff_internal.h"

using namespace ff_layout;

using namespace ff_core;

// Resolves the path and leaves dp at entry 0. Any failure after the argument checks clears dp->fs,
// the field that f_readdir and f_closedir pass to validate.
FRESULT f_opendir(DIR* dp, const TCHAR* path) {
  if (!dp) return FR_INVALID_OBJECT;
  if (!path) return FR_INVALID_NAME;
  FATFS* fs;
  FRESULT res = find_volume(&path, &fs, false);
  dp->fs = nullptr;
  if (res != FR_OK) return res;
  dp->fs = fs;
  WCHAR lbuf[_MAX_LFN + 1];
  // The buffer lives in this call's stack frame while the DIR outlives it, so dp->lfn has to be
  // null again before returning.
  dp->lfn = lbuf;
  res = follow_path(dp, path);
  if (res == FR_OK && !names_root(dp)) {
    const BYTE* dir = dir_entry(dp);
    if (dir[DIR_Attr] & AM_DIR) {
      dp->sclust = ld_clust(fs, dir);
    } else {
      res = FR_NO_PATH;
    }
  }
  if (res == FR_OK) {
    dp->id = fs->id;
    res = dir_sdi(dp, 0);
  }
  if (res == FR_NO_FILE) res = FR_NO_PATH;
  dp->lfn = nullptr;
  if (res != FR_OK) dp->fs = nullptr;
  return res;
}

namespace {

// An open directory of a mounted volume; a null directory is an invalid object too.
FRESULT validate_dir(const DIR* dp) {
  if (!dp) return FR_INVALID_OBJECT;
  return validate(dp->fs, dp->id);
}

}  // namespace

FRESULT f_closedir(DIR* dp) {
  FRESULT res = validate_dir(dp);
  if (res == FR_OK) dp->fs = nullptr;
  return res;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
  FRESULT res = validate_dir(dp);
  if (res != FR_OK) return res;
  if (!fno) return dir_sdi(dp, 0);
  WCHAR lbuf[_MAX_LFN + 1];
  dp->lfn = lbuf;
  res = dir_read(dp, false);
  if (res == FR_NO_FILE) {
    dp->sect = 0;
    fno->fname[0] = 0;
    if (fno->lfname && fno->lfsize) fno->lfname[0] = 0;
    res = FR_OK;
  } else if (res == FR_OK) {
    get_fileinfo(dp, fno);
    res = dir_next(dp, false);
    if (res == FR_NO_FILE) {
      dp->sect = 0;
      res = FR_OK;
    }
  }
  dp->lfn = nullptr;
  return res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
  if (!path) return FR_INVALID_NAME;
  DIR dj;
  WCHAR lbuf[_MAX_LFN + 1];
  FRESULT res = find_object(&dj, path, false, lbuf);
  if (res != FR_OK) return res;
  if (names_root(&dj)) return FR_INVALID_NAME;
  if (!fno) return FR_OK;
  if (dj.lfn_idx != kNoLfn) {
    // The buffer holds the name as asked; read back the one stored.
    const UINT idx = dj.index;
    res = dir_sdi(&dj, dj.lfn_idx);
    if (res == FR_OK) res = dir_read(&dj, false);
    // If the read fails or stops at another index, the long name does not belong to this entry:
    // return to idx and report the entry without one.
    if (res != FR_OK || dj.index != idx) {
      res = dir_sdi(&dj, idx);
      if (res != FR_OK) return res;
      dj.lfn_idx = kNoLfn;
    }
    res = move_window(dj.fs, dj.sect);
    if (res != FR_OK) return res;
  }
  get_fileinfo(&dj, fno);
  return FR_OK;
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
  if (!path || !nclst || !fatfs) return FR_INVALID_PARAMETER;
  FATFS* fs;
  FRESULT res = find_volume(&path, &fs, false);
  *fatfs = fs;
  if (res != FR_OK) return res;
  if (fs->free_clust <= fs->n_fatent - 2) {
    *nclst = fs->free_clust;
    return FR_OK;
  }
  DWORD n = 0;
  if (fs->fs_type == FS_FAT12) {
    for (DWORD c = 2; c < fs->n_fatent; c++) {
      DWORD v = get_fat(fs, c);
      if (v == kFatDiskError) return FR_DISK_ERR;
      if (v == 0) n++;
    }
  } else {
    // Sector by sector through the FAT.
    const UINT esize = fs->fs_type == FS_FAT16 ? 2 : 4;
    const UINT per_sect = sector_size(fs) / esize;
    for (DWORD c = 0; c < fs->n_fatent;) {
      res = move_window(fs, fs->fatbase + c / per_sect);
      if (res != FR_OK) return res;
      for (UINT i = c % per_sect; i < per_sect && c < fs->n_fatent; i++, c++) {
        if (c < 2) continue;
        const BYTE* p = fs->win + std::size_t{i} * esize;
        DWORD v = esize == 2 ? ld_word(p) : (ld_dword(p) & 0x0FFFFFFF);
        if (v == 0) n++;
      }
    }
  }
  fs->free_clust = n;
  fs->fsi_flag |= 1;
  *nclst = n;
  return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  DIR dj;
  WCHAR lbuf[_MAX_LFN + 1];
  FRESULT res = find_object(&dj, path, true, lbuf);
  if (res != FR_OK) return res;
  if (names_root(&dj)) return FR_INVALID_NAME;
  FATFS* fs = dj.fs;
  const BYTE* dir = dir_entry(&dj);
  if (dir[DIR_Attr] & AM_RDO) return FR_DENIED;
  // Read the start cluster now: checking the folder below moves the sector window, and dir no
  // longer points at this entry afterwards.
  DWORD dclst = ld_clust(fs, dir);
  if (dir[DIR_Attr] & AM_DIR) {
    if (dclst == 0 || (fs->fs_type == FS_FAT32 && dclst == fs->dirbase)) return FR_INT_ERR;  // not a subfolder
    // Only an empty folder goes (its first two entries are "." and "..").
    DIR sdj;
    sdj.fs = fs;
    sdj.lfn = nullptr;
    sdj.sclust = dclst;
    res = dir_sdi(&sdj, 2);
    if (res != FR_OK) return res;
    res = dir_read(&sdj, false);
    // Here success is the bad case, since a found entry means the folder is not empty. Only
    // FR_NO_FILE lets the removal go on.
    if (res == FR_OK) return FR_DENIED;
    if (res != FR_NO_FILE) return res;
  }
  // The entry goes before its chain. A failure in between leaves clusters allocated but unnamed,
  // never an entry pointing at clusters that may be given to another file.
  res = dir_remove(&dj);
  // An empty file has start cluster 0 and no chain to free.
  if (res == FR_OK && dclst) res = remove_chain(fs, dclst);
  if (res == FR_OK) res = sync_fs(fs);
  return res;
}

FRESULT f_mkdir(const TCHAR* path) {
  if (!path) return FR_INVALID_NAME;
  DIR dj;
  WCHAR lbuf[_MAX_LFN + 1];
  FRESULT res = find_object(&dj, path, true, lbuf);
  if (res == FR_OK) return names_root(&dj) ? FR_INVALID_NAME : FR_EXIST;
  if (res != FR_NO_FILE) return res;
  FATFS* fs = dj.fs;
  DWORD dcl;
  res = chain_result(create_chain(fs, 0), FR_DENIED, &dcl);
  if (res != FR_OK) return res;
  DWORD tm = get_fattime();
  res = clear_cluster(fs, dcl);
  if (res == FR_OK) {
    // "." and ".." in the first sector (the window holds it, zeroed).
    BYTE* dir = fs->win;
    memset(dir + DIR_Name, ' ', kSfnLen);
    dir[DIR_Name] = '.';
    dir[DIR_Attr] = AM_DIR;
    st_dword(dir + DIR_CrtTime, tm);
    st_dword(dir + DIR_WrtTime, tm);
    st_clust(dir, dcl);
    // ".." begins as a copy of ".", so only the second dot and the cluster differ.
    memcpy(dir + SZ_DIRE, dir, SZ_DIRE);
    dir[SZ_DIRE + 1] = '.';
    DWORD pcl = dj.sclust;
    if (fs->fs_type == FS_FAT32 && pcl == fs->dirbase) pcl = 0;  // the root is cluster 0 in ".."
    st_clust(dir + SZ_DIRE, pcl);
    fs->wflag = 1;
    // The new cluster is filled in before the parent names it, so the entry never leads to a
    // folder without its dot entries.
    res = dir_register(&dj);
  }
  if (res == FR_OK) {
    BYTE* dir = dir_entry(&dj);
    dir[DIR_Attr] = AM_DIR;
    st_dword(dir + DIR_CrtTime, tm);
    st_dword(dir + DIR_WrtTime, tm);
    st_clust(dir, dcl);
    fs->wflag = 1;
    res = sync_fs(fs);
  } else {
    // Give the cluster back, and write that down: a failed mkdir must not
    // leave a lost cluster. The first error is the one reported.
    if (remove_chain(fs, dcl) == FR_OK) sync_fs(fs);
  }
  return res;
}

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
  if (!path_old || !path_new) return FR_INVALID_NAME;
  DIR djo, djn;
  FRESULT res = find_volume(&path_old, &djo.fs, true);
  if (res != FR_OK) return res;
  FATFS* fs = djo.fs;
  // The new path must be on the same volume.
  const TCHAR* np = path_new;
  int nvol = ff_core::ld_number(&np);
  if (nvol < 0) return FR_INVALID_DRIVE;
  if (ff_core::registered(nvol) != fs) return FR_INVALID_DRIVE;
  WCHAR lbuf[_MAX_LFN + 1];
  djo.lfn = lbuf;
  res = follow_path(&djo, path_old);
  if (res != FR_OK) return res;
  if (names_root(&djo)) return FR_INVALID_NAME;
  BYTE entry[SZ_DIRE];
  // Keep a copy, because resolving the new path and registering it reuse the sector window that
  // holds this entry.
  memcpy(entry, dir_entry(&djo), SZ_DIRE);
  const bool is_dir = entry[DIR_Attr] & AM_DIR;
  const DWORD ocl = ld_clust(fs, entry);

  djn.fs = fs;
  djn.lfn = lbuf;
  res = follow_path(&djn, np, is_dir ? ocl : 0);
  if (res == FR_OK) {
    if (names_root(&djn)) return FR_INVALID_NAME;
    // The same object found again (a change of case only) may be renamed.
    if (djn.sclust != djo.sclust || djn.index != djo.index) return FR_EXIST;
    res = FR_NO_FILE;
  }
  if (res != FR_NO_FILE) return res;
  res = dir_register(&djn);
  if (res != FR_OK) return res;
  BYTE* dir = dir_entry(&djn);
  // The copy starts after the name, attribute and case bytes, so the name dir_register wrote stays
  // while times, start cluster and size carry over.
  memcpy(dir + DIR_CrtTimeTenth, entry + DIR_CrtTimeTenth, SZ_DIRE - DIR_CrtTimeTenth);
  dir[DIR_Attr] = entry[DIR_Attr] | AM_ARC;
  fs->wflag = 1;
  // A rename inside one directory keeps its parent, so ".." needs no change then.
  if (is_dir && djn.sclust != djo.sclust && valid_cluster(fs, ocl)) {
    // Point the moved folder's ".." at its new parent.
    DWORD pcl = djn.sclust;
    if (fs->fs_type == FS_FAT32 && pcl == fs->dirbase) pcl = 0;
    res = move_window(fs, clust2sect(fs, ocl));
    if (res != FR_OK) return res;
    BYTE* dotdot = fs->win + SZ_DIRE;
    if (dotdot[DIR_Name] == '.' && dotdot[DIR_Name + 1] == '.') {
      st_clust(dotdot, pcl);
      fs->wflag = 1;
    }
  }
  // The old entry goes last. A failure before this point leaves the data reachable under its old
  // name, where the reverse order could leave it with none.
  res = dir_remove(&djo);
  if (res == FR_OK) res = sync_fs(fs);
  return res;
}
