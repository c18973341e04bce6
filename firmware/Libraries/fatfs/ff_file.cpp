// Open files: the cluster map with its remembered run, the sector buffer,
// and the file calls of the API.

#include <string.h>

#include "ff_internal.h"

using namespace ff_layout;

using namespace ff_core;

namespace {

constexpr BYTE kFlagBackward = 0x80;  // FIL::flag: the last seek moved towards the start

void forget_run(FIL* fp) {
  fp->clust = 0;
  fp->run_idx = fp->run_end = 0;
}

// Cluster number at file cluster index cidx. *clst is 0 when the chain ends
// before cidx (only possible for cidx past the allocated clusters).
// The remembered run makes repeated lookups inside it free; a walk starts at
// the end of the run when the target lies beyond it, else at the first cluster.
FRESULT file_cluster(FIL* fp, DWORD cidx, DWORD* clst) {
  FATFS* fs = fp->fs;
  *clst = 0;
  if (!fp->sclust) return FR_OK;
  if (fp->clust && cidx >= fp->run_idx && cidx <= fp->run_end) {
    *clst = fp->clust + (cidx - fp->run_idx);
    return FR_OK;
  }
  // A chain cannot hold more clusters than the volume.
  if (cidx >= fs->n_fatent - 2) return FR_INT_ERR;
  DWORD idx, c;
  if (fp->clust && cidx > fp->run_end) {
    idx = fp->run_end;
    c = fp->clust + (fp->run_end - fp->run_idx);
  } else {
    if (!valid_cluster(fs, fp->sclust)) return FR_INT_ERR;
    idx = 0;
    c = fp->sclust;
    fp->clust = c;
    fp->run_idx = fp->run_end = 0;
  }
  while (idx < cidx) {
    DWORD next;
    FRESULT res = chain_next(fs, c, &next);
    if (res != FR_OK) return res;
    if (!next) return FR_OK;  // end of chain
    idx++;
    if (next != c + 1) {
      fp->clust = next;
      fp->run_idx = idx;
    }
    fp->run_end = idx;
    c = next;
  }
  *clst = c;
  return FR_OK;
}

// Like file_cluster, but allocates the clusters up to cidx that are missing.
// *clst is 0 when the volume is full.
FRESULT file_cluster_alloc(FIL* fp, DWORD cidx, DWORD* clst) {
  FATFS* fs = fp->fs;
  *clst = 0;
  if (cidx >= fs->n_fatent - 2) return FR_OK;  // more clusters than the volume has: full
  FRESULT res = file_cluster(fp, cidx, clst);
  if (res != FR_OK || *clst) return res;
  if (!fp->sclust) {
    DWORD ncl = 0;
    res = chain_result(create_chain(fs, 0), FR_OK, &ncl);
    if (res != FR_OK) return res;
    if (!ncl) return FR_OK;  // full
    fp->sclust = ncl;
    fp->clust = ncl;
    fp->run_idx = fp->run_end = 0;
    fp->flag |= FA__WRITTEN;
    if (cidx == 0) {
      *clst = ncl;
      return FR_OK;
    }
  }
  // The walk in file_cluster left the run ending at the chain's last cluster.
  DWORD idx = fp->run_end;
  DWORD c = fp->clust + (fp->run_end - fp->run_idx);
  while (idx < cidx) {
    DWORD ncl = 0;
    res = chain_result(create_chain(fs, c), FR_OK, &ncl);
    if (res != FR_OK) return res;
    if (!ncl) return FR_OK;  // full
    idx++;
    if (ncl != c + 1) {
      fp->clust = ncl;
      fp->run_idx = idx;
    }
    fp->run_end = idx;
    c = ncl;
  }
  *clst = c;
  return FR_OK;
}

// Makes buf hold sector sect; with fetch false the old content is not read
// (the caller overwrites or zero-fills it).
FRESULT fil_buffer(FIL* fp, DWORD sect, bool fetch) {
  if (fp->dsect == sect) return FR_OK;
  FATFS* fs = fp->fs;
  if (fp->flag & FA__DIRTY) {
    if (disk_write(fs->drv, fp->buf, fp->dsect, 1) != RES_OK) return FR_DISK_ERR;
    fp->flag &= static_cast<BYTE>(~FA__DIRTY);
  }
  if (fetch) {
    if (disk_read(fs->drv, fp->buf, sect, 1) != RES_OK) {
      fp->dsect = 0;
      return FR_DISK_ERR;
    }
  } else {
    memset(fp->buf, 0, sector_size(fs));
  }
  fp->dsect = sect;
  return FR_OK;
}

FRESULT fil_flush(FIL* fp) {
  if (fp->flag & FA__DIRTY) {
    if (disk_write(fp->fs->drv, fp->buf, fp->dsect, 1) != RES_OK) return FR_DISK_ERR;
    fp->flag &= static_cast<BYTE>(~FA__DIRTY);
  }
  return FR_OK;
}

// An open file of a mounted volume; a null file is an invalid object too.
FRESULT validate_file(const FIL* fp) {
  if (!fp) return FR_INVALID_OBJECT;
  return validate(fp->fs, fp->id);
}

inline FRESULT abort_file(FIL* fp, FRESULT res) {
  fp->err = static_cast<BYTE>(res);
  return res;
}

// Writes btw bytes from buff (zeros when buff is null) at the position.
FRESULT write_core(FIL* fp, const BYTE* buff, UINT btw, UINT* bw) {
  FATFS* fs = fp->fs;
  const UINT ss = sector_size(fs);
  const DWORD cbytes = cluster_bytes(fs);
  *bw = 0;
  if (static_cast<DWORD>(fp->fptr + btw) < fp->fptr) btw = static_cast<UINT>(0xFFFFFFFFu - fp->fptr);  // 4 GiB limit
  while (btw) {
    DWORD clst;
    FRESULT res = file_cluster_alloc(fp, fp->fptr / cbytes, &clst);
    if (res != FR_OK) return abort_file(fp, res);
    if (!clst) break;  // volume full: a short write
    UINT csect = static_cast<UINT>((fp->fptr % cbytes) / ss);
    DWORD sect = clust2sect(fs, clst) + csect;
    UINT ofs = fp->fptr % ss;
    UINT n;
    if (ofs == 0 && btw >= ss && buff) {
      // Whole sectors go straight from the caller's buffer.
      UINT cc = btw / ss;
      if (csect + cc > fs->csize) cc = fs->csize - csect;
      if (disk_write(fs->drv, buff, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
      if (fp->dsect - sect < cc) {
        // Keep the buffered copy of an overwritten sector current.
        memcpy(fp->buf, buff + std::size_t{fp->dsect - sect} * ss, ss);
        fp->flag &= static_cast<BYTE>(~FA__DIRTY);
      }
      n = cc * ss;
    } else {
      // A sector that starts at or after the end of the file has no old data.
      bool fetch = fp->fptr - ofs < fp->fsize;
      res = fil_buffer(fp, sect, fetch);
      if (res != FR_OK) return abort_file(fp, res);
      n = ss - ofs;
      if (n > btw) n = btw;
      if (buff) {
        memcpy(fp->buf + ofs, buff, n);
      } else {
        memset(fp->buf + ofs, 0, n);
      }
      fp->flag |= FA__DIRTY;
    }
    if (buff) buff += n;
    fp->fptr += n;
    *bw += n;
    btw -= n;
    if (fp->fptr > fp->fsize) fp->fsize = fp->fptr;
  }
  fp->flag |= FA__WRITTEN;
  return FR_OK;
}

}  // namespace

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  fp->fs = nullptr;
  if (!path) return FR_INVALID_NAME;
  mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW;
  DIR dj;
  FRESULT res = find_volume(&path, &dj.fs, (mode & static_cast<BYTE>(~FA_READ)) != 0);
  if (res != FR_OK) return res;
  WCHAR lbuf[_MAX_LFN + 1];
  dj.lfn = lbuf;
  res = follow_path(&dj, path);
  if (res == FR_OK && names_root(&dj)) res = FR_INVALID_NAME;
  FATFS* fs = dj.fs;
  if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
    if (res != FR_OK) {
      if (res == FR_NO_FILE) res = dir_register(&dj);
      mode |= FA_CREATE_ALWAYS;
    } else {
      BYTE attr = dir_entry(&dj)[DIR_Attr];
      if (attr & (AM_RDO | AM_DIR)) {
        res = FR_DENIED;
      } else if (mode & FA_CREATE_NEW) {
        res = FR_EXIST;
      }
    }
    if (res == FR_OK && (mode & FA_CREATE_ALWAYS)) {
      BYTE* dir = dir_entry(&dj);
      DWORD tm = get_fattime();
      st_dword(dir + DIR_CrtTime, tm);
      st_dword(dir + DIR_WrtTime, tm);
      dir[DIR_Attr] = AM_ARC;
      DWORD cl = ld_clust(fs, dir);
      st_clust(dir, 0);
      st_dword(dir + DIR_FileSize, 0);
      fs->wflag = 1;
      if (cl) {
        // Truncate the old content.
        DWORD dw = fs->winsect;
        res = remove_chain(fs, cl);
        if (res == FR_OK) {
          fs->last_clust = cl - 1;  // reuse the freed clusters first
          res = move_window(fs, dw);
        }
      }
    }
  } else if (res == FR_OK) {
    BYTE attr = dir_entry(&dj)[DIR_Attr];
    if (attr & AM_DIR) {
      res = FR_NO_FILE;
    } else if ((mode & FA_WRITE) && (attr & AM_RDO)) {
      res = FR_DENIED;
    }
  }
  if (res != FR_OK) return res;
  if (mode & FA_CREATE_ALWAYS) mode |= FA__WRITTEN;
  const BYTE* dir = dir_entry(&dj);
  fp->dir_sect = fs->winsect;
  fp->dir_ofs = static_cast<UINT>(dir - fs->win);
  fp->flag = mode;
  fp->err = 0;
  fp->sclust = ld_clust(fs, dir);
  fp->fsize = ld_dword(dir + DIR_FileSize);
  fp->fptr = 0;
  fp->dsect = 0;
  forget_run(fp);
  fp->fs = fs;
  fp->id = fs->id;
  return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
  if (!br) return FR_INVALID_PARAMETER;
  *br = 0;
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  if (fp->err) return static_cast<FRESULT>(fp->err);
  if (!(fp->flag & FA_READ)) return FR_DENIED;
  FATFS* fs = fp->fs;
  const UINT ss = sector_size(fs);
  const DWORD cbytes = cluster_bytes(fs);
  DWORD remain = fp->fsize - fp->fptr;
  if (btr > remain) btr = static_cast<UINT>(remain);
  BYTE* rbuff = static_cast<BYTE*>(buff);

  // A reader moving backwards (a picture read from its last row to its
  // first) next wants the sector where this request starts. So when the
  // request starts and ends inside two different sectors, the tail is
  // taken first and the head last, and the head stays in the buffer.
  UINT tail = 0;
  const DWORD end = fp->fptr + btr;
  if ((fp->flag & kFlagBackward) && end % ss && fp->fptr % ss && (end - 1) / ss != fp->fptr / ss) {
    DWORD clst;
    res = file_cluster(fp, (end - 1) / cbytes, &clst);
    if (res != FR_OK) return abort_file(fp, res);
    if (!clst) return abort_file(fp, FR_INT_ERR);
    res = fil_buffer(fp, clust2sect(fs, clst) + ((end - 1) % cbytes) / ss, true);
    if (res != FR_OK) return abort_file(fp, res);
    tail = end % ss;
    memcpy(rbuff + btr - tail, fp->buf, tail);
    btr -= tail;
  }

  while (btr) {
    DWORD clst;
    res = file_cluster(fp, fp->fptr / cbytes, &clst);
    if (res != FR_OK) return abort_file(fp, res);
    if (!clst) return abort_file(fp, FR_INT_ERR);  // chain shorter than the file
    UINT csect = static_cast<UINT>((fp->fptr % cbytes) / ss);
    DWORD sect = clust2sect(fs, clst) + csect;
    UINT ofs = fp->fptr % ss;
    UINT n;
    if (ofs == 0 && btr >= ss) {
      // Whole sectors go straight into the caller's buffer.
      UINT cc = btr / ss;
      if (csect + cc > fs->csize) cc = fs->csize - csect;
      if (disk_read(fs->drv, rbuff, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
      if ((fp->flag & FA__DIRTY) && fp->dsect - sect < cc) {
        memcpy(rbuff + std::size_t{fp->dsect - sect} * ss, fp->buf, ss);  // newer than the disk
      }
      n = cc * ss;
    } else {
      res = fil_buffer(fp, sect, true);
      if (res != FR_OK) return abort_file(fp, res);
      n = ss - ofs;
      if (n > btr) n = btr;
      memcpy(rbuff, fp->buf + ofs, n);
    }
    rbuff += n;
    fp->fptr += n;
    *br += n;
    btr -= n;
  }
  fp->fptr += tail;
  *br += tail;
  return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
  if (!bw) return FR_INVALID_PARAMETER;
  *bw = 0;
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  if (fp->err) return static_cast<FRESULT>(fp->err);
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (!buff && btw) return FR_INVALID_PARAMETER;
  return write_core(fp, static_cast<const BYTE*>(buff), btw, bw);
}

FRESULT f_sync(FIL* fp) {
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  if (fp->err) return static_cast<FRESULT>(fp->err);
  if (!(fp->flag & FA__WRITTEN)) return FR_OK;
  FATFS* fs = fp->fs;
  res = fil_flush(fp);
  if (res != FR_OK) return abort_file(fp, res);
  res = move_window(fs, fp->dir_sect);
  if (res != FR_OK) return res;
  BYTE* dir = fs->win + fp->dir_ofs;
  dir[DIR_Attr] |= AM_ARC;
  st_dword(dir + DIR_FileSize, fp->fsize);
  st_clust(dir, fp->sclust);
  st_dword(dir + DIR_WrtTime, get_fattime());
  st_word(dir + DIR_LstAccDate, 0);
  fs->wflag = 1;
  fp->flag &= static_cast<BYTE>(~FA__WRITTEN);
  return sync_fs(fs);
}

FRESULT f_close(FIL* fp) {
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  if (fp->flag & FA_WRITE) {
    res = f_sync(fp);
    if (res != FR_OK) return res;
  }
  fp->fs = nullptr;
  return FR_OK;
}

FRESULT f_lseek(FIL* fp, DWORD ofs) {
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  if (fp->err) return static_cast<FRESULT>(fp->err);
  if (ofs > fp->fsize) {
    if (!(fp->flag & FA_WRITE)) {
      ofs = fp->fsize;
    } else {
      // Grow the file with zeros, never with what the card held there before.
      fp->fptr = fp->fsize;
      UINT bw;
      res = write_core(fp, nullptr, static_cast<UINT>(ofs - fp->fsize), &bw);
      if (res != FR_OK) return res;
      if (fp->fptr != ofs) return FR_DENIED;  // volume full
      return FR_OK;
    }
  }
  if (ofs < fp->fptr) {
    fp->flag |= kFlagBackward;
  } else {
    fp->flag &= static_cast<BYTE>(~kFlagBackward);
  }
  fp->fptr = ofs;
  if (ofs) {
    // Check that the chain reaches the new position.
    DWORD clst;
    res = file_cluster(fp, (ofs - 1) / cluster_bytes(fp->fs), &clst);
    if (res != FR_OK) return abort_file(fp, res);
    if (!clst) return abort_file(fp, FR_INT_ERR);
  }
  return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  if (fp->err) return static_cast<FRESULT>(fp->err);
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (fp->fptr >= fp->fsize) return FR_OK;
  FATFS* fs = fp->fs;
  res = fil_flush(fp);
  if (res != FR_OK) return abort_file(fp, res);
  fp->fsize = fp->fptr;
  fp->flag |= FA__WRITTEN;
  if (fp->fptr == 0) {
    if (fp->sclust) res = remove_chain(fs, fp->sclust);
    fp->sclust = 0;
  } else {
    DWORD last;
    res = file_cluster(fp, (fp->fptr - 1) / cluster_bytes(fs), &last);
    if (res == FR_OK && !last) res = FR_INT_ERR;
    DWORD next = 0;
    if (res == FR_OK) res = chain_next(fs, last, &next);
    if (res == FR_OK && next) {
      res = put_fat(fs, last, eoc_mark(fs));
      if (res == FR_OK) res = remove_chain(fs, next);
    }
  }
  forget_run(fp);
  fp->dsect = 0;
  if (res != FR_OK) return abort_file(fp, res);
  return FR_OK;
}
