// Directory entries, long and 8.3 names, and path walks. Names are GBK
// on the API side and UTF-16 in long-name entries; every walk is bounded
// by the 65536 entries a directory can hold.

#include <string.h>

#include "ff_internal.h"

using namespace ff_layout;

namespace ff_core {

namespace {

// Name status flags, kept in DIR::fn[11]
constexpr BYTE kNsLoss = 0x01;         // the 8.3 name lost characters
constexpr BYTE kNsLfn = 0x02;          // a long-name entry is needed
constexpr BYTE kNsLast = 0x04;         // last segment of the path
constexpr BYTE kNsBody = 0x08;         // lower-case body (stored in DIR_NTres)
constexpr BYTE kNsExt = 0x10;          // lower-case extension (stored in DIR_NTres)
constexpr UINT kNameStatus = kSfnLen;  // index of the flags byte in DIR::fn

constexpr UINT kNumTries = 100;       // numbered 8.3 names tried before giving up
constexpr UINT kSequentialTails = 5;  // ~1..~5 before hashed tails

// Characters not allowed in any name, and those not allowed in 8.3 names only
constexpr char kBadLfnChars[] = "\"*:<>?|\x7F";
constexpr char kBadSfnChars[] = "+,;=[]";

// GBK lead and trail bytes
inline bool is_dbc1(BYTE c) { return c >= 0x81 && c <= 0xFE; }
inline bool is_dbc2(BYTE c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

}  // namespace

DWORD ld_clust(const FATFS* fs, const BYTE* dir) {
  DWORD cl = ld_word(dir + DIR_FstClusLO);
  if (fs->fs_type == FS_FAT32) cl |= static_cast<DWORD>(ld_word(dir + DIR_FstClusHI)) << 16;
  return cl;
}

void st_clust(BYTE* dir, DWORD cl) {
  st_word(dir + DIR_FstClusLO, static_cast<WORD>(cl));
  st_word(dir + DIR_FstClusHI, static_cast<WORD>(cl >> 16));
}

FRESULT dir_sdi(DIR* dp, UINT idx) {
  FATFS* fs = dp->fs;
  dp->index = static_cast<WORD>(idx);
  DWORD clst = dp->sclust;
  if (clst == 0 && fs->fs_type == FS_FAT32) clst = fs->dirbase;
  if (idx >= kMaxDirEntries) return FR_INT_ERR;
  if (clst == 0) {
    // Static root directory of FAT12/16
    if (idx >= fs->n_rootdir) return FR_INT_ERR;
    dp->clust = 0;
    dp->sect = fs->dirbase + idx / entries_per_sector(fs);
    return FR_OK;
  }
  if (!valid_cluster(fs, clst)) return FR_INT_ERR;
  const UINT per_cluster = entries_per_sector(fs) * fs->csize;
  for (UINT n = idx / per_cluster; n > 0; n--) {
    DWORD next;
    FRESULT res = chain_next(fs, clst, &next);
    if (res != FR_OK) return res;
    if (next == 0) return FR_INT_ERR;
    clst = next;
  }
  dp->clust = clst;
  dp->sect = clust2sect(fs, clst) + (idx % per_cluster) / entries_per_sector(fs);
  return FR_OK;
}

FRESULT dir_next(DIR* dp, bool stretch) {
  FATFS* fs = dp->fs;
  UINT i = dp->index + 1u;
  if (i >= kMaxDirEntries || dp->sect == 0) return FR_NO_FILE;
  if (i % entries_per_sector(fs) == 0) {
    dp->sect++;
    if (dp->clust == 0) {
      if (i >= fs->n_rootdir) return FR_NO_FILE;  // static root is full
    } else if ((i / entries_per_sector(fs)) % fs->csize == 0) {
      DWORD next;
      FRESULT res = chain_next(fs, dp->clust, &next);
      if (res != FR_OK) return res;
      if (next == 0) {
        if (!stretch) return FR_NO_FILE;
        res = chain_result(create_chain(fs, dp->clust), FR_DENIED, &next);
        if (res != FR_OK) return res;
        res = clear_cluster(fs, next);
        if (res != FR_OK) return res;
      }
      dp->clust = next;
      dp->sect = clust2sect(fs, next);
    }
  }
  dp->index = static_cast<WORD>(i);
  return FR_OK;
}

namespace {

// Finds nent consecutive free entries; dp ends on the last of them.
FRESULT dir_alloc(DIR* dp, UINT nent) {
  FRESULT res = dir_sdi(dp, 0);
  UINT n = 0;
  while (res == FR_OK) {
    res = move_window(dp->fs, dp->sect);
    if (res != FR_OK) break;
    BYTE c = dir_entry(dp)[DIR_Name];
    if (c == kDeleted || c == 0) {
      if (++n == nent) return FR_OK;
    } else {
      n = 0;
    }
    res = dir_next(dp, true);
  }
  return res == FR_NO_FILE ? FR_DENIED : res;
}

// Compares one long-name entry with its part of the wanted name.
bool cmp_lfn(const WCHAR* lfn, const BYTE* dir) {
  if (ld_word(dir + LDIR_FstClusLO) != 0) return false;
  UINT i = ((dir[LDIR_Ord] & kOrdMask) - 1u) * kLfnCharsPerEntry;
  WCHAR wc = 1;
  for (UINT s = 0; s < kLfnCharsPerEntry; s++) {
    WCHAR uc = ld_word(dir + kLfnOffsets[s]);
    if (wc) {
      if (i > _MAX_LFN) return false;
      wc = ff_wtoupper(uc);
      if (wc != ff_wtoupper(lfn[i++])) return false;
    } else if (uc != kLfnPad) {
      return false;  // padding after the terminator must be 0xFFFF
    }
  }
  // The last entry must end where the wanted name ends.
  if ((dir[LDIR_Ord] & LLEF) && wc && i <= _MAX_LFN && lfn[i]) return false;
  return true;
}

// Stores one long-name entry's characters into lfn.
bool pick_lfn(WCHAR* lfn, const BYTE* dir) {
  if (ld_word(dir + LDIR_FstClusLO) != 0) return false;
  UINT i = ((dir[LDIR_Ord] & kOrdMask) - 1u) * kLfnCharsPerEntry;
  WCHAR wc = 1;
  for (UINT s = 0; s < kLfnCharsPerEntry; s++) {
    WCHAR uc = ld_word(dir + kLfnOffsets[s]);
    if (wc) {
      // Room for 255 characters and the terminator
      if (i > _MAX_LFN || (uc && i >= _MAX_LFN)) return false;
      lfn[i++] = wc = uc;
    } else if (uc != kLfnPad) {
      return false;
    }
  }
  if ((dir[LDIR_Ord] & LLEF) && wc) {
    if (i > _MAX_LFN) return false;
    lfn[i] = 0;
  }
  return true;
}

void fit_lfn(const WCHAR* lfn, BYTE* dir, BYTE ord, BYTE sum) {
  dir[LDIR_Chksum] = sum;
  dir[LDIR_Attr] = AM_LFN;
  dir[LDIR_Type] = 0;
  st_word(dir + LDIR_FstClusLO, 0);
  UINT i = (ord - 1u) * kLfnCharsPerEntry;
  WCHAR wc = 0;
  for (UINT s = 0; s < kLfnCharsPerEntry; s++) {
    if (wc != kLfnPad) wc = lfn[i++];
    st_word(dir + kLfnOffsets[s], wc);
    if (!wc) wc = kLfnPad;  // pad after the terminator
  }
  if (wc == kLfnPad || !lfn[i]) ord |= LLEF;
  dir[LDIR_Ord] = ord;
}

// Length of the name in UTF-16 units.
UINT lfn_len(const WCHAR* lfn) {
  UINT n = 0;
  while (lfn[n]) n++;
  return n;
}

// Hash of a long name, seed of the numbered 8.3 names past the first few.
DWORD lfn_hash(const WCHAR* lfn) {
  DWORD h = 2166136261u;
  for (; *lfn; lfn++) {
    h ^= *lfn;
    h *= 16777619u;
  }
  return h;
}

// Makes the numbered 8.3 name "BODY~N" from src for try seq.
void gen_numname(BYTE* dst, const BYTE* src, const WCHAR* lfn, UINT seq) {
  memcpy(dst, src, kSfnLen);
  DWORD num = seq;
  UINT base = 10;
  if (seq > kSequentialTails) {
    // Later tries use a hashed hex tail so that a crowded directory still
    // finds a free name within a few tries.
    num = (lfn_hash(lfn) + seq * 0x9E3779B1u) & 0xFFFF;
    if (num == 0) num = 1;
    base = 16;
  }
  char ns[kSfnBody];
  UINT i = kSfnBody - 1;
  do {
    UINT d = num % base;
    ns[i--] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    num /= base;
  } while (num && i > 0);
  ns[i] = '~';
  // Place the tail after the body, without splitting a double-byte character.
  UINT j = 0;
  for (; j < i && dst[j] != ' '; j++) {
    if (is_dbc1(dst[j])) {
      if (j == i - 1) break;
      j++;
    }
  }
  do {
    dst[j++] = (i < kSfnBody) ? static_cast<BYTE>(ns[i++]) : ' ';
  } while (j < kSfnBody);
}

}  // namespace

FRESULT dir_read(DIR* dp, bool vol) {
  FRESULT res = FR_NO_FILE;
  BYTE ord = 0xFF, sum = 0xFF;
  while (dp->sect) {
    res = move_window(dp->fs, dp->sect);
    if (res != FR_OK) break;
    const BYTE* dir = dir_entry(dp);
    BYTE c = dir[DIR_Name];
    if (c == 0) {
      res = FR_NO_FILE;
      break;
    }
    BYTE a = dir[DIR_Attr] & AM_MASK;
    if (c == kDeleted || c == '.' || static_cast<BYTE>((a & ~AM_ARC) == AM_VOL) != vol) {
      ord = 0xFF;
    } else if (a == AM_LFN) {
      if (c & LLEF) {
        sum = dir[LDIR_Chksum];
        c &= static_cast<BYTE>(~LLEF);
        ord = c;
        dp->lfn_idx = dp->index;
      }
      ord = (c >= 1 && c <= kMaxLfnEntries && c == ord && sum == dir[LDIR_Chksum] && dp->lfn && pick_lfn(dp->lfn, dir))
                ? static_cast<BYTE>(ord - 1)
                : 0xFF;
    } else {
      // Without a complete, matching long name the 8.3 name stands alone.
      if (ord || sum != sum_sfn(dir)) dp->lfn_idx = kNoLfn;
      res = FR_OK;
      break;
    }
    res = dir_next(dp, false);
    if (res != FR_OK) break;
  }
  if (res != FR_OK) dp->sect = 0;
  return res;
}

FRESULT dir_find(DIR* dp) {
  FRESULT res = dir_sdi(dp, 0);
  if (res != FR_OK) return res;
  BYTE ord = 0xFF, sum = 0xFF;
  dp->lfn_idx = kNoLfn;
  for (;;) {
    res = move_window(dp->fs, dp->sect);
    if (res != FR_OK) return res;
    const BYTE* dir = dir_entry(dp);
    BYTE c = dir[DIR_Name];
    if (c == 0) return FR_NO_FILE;
    BYTE a = dir[DIR_Attr] & AM_MASK;
    if (c == kDeleted || ((a & AM_VOL) && a != AM_LFN)) {
      ord = 0xFF;
      dp->lfn_idx = kNoLfn;
    } else if (a == AM_LFN) {
      if (dp->lfn) {
        if (c & LLEF) {
          sum = dir[LDIR_Chksum];
          c &= static_cast<BYTE>(~LLEF);
          ord = c;
          dp->lfn_idx = dp->index;
        }
        ord = (c >= 1 && c <= kMaxLfnEntries && c == ord && sum == dir[LDIR_Chksum] && cmp_lfn(dp->lfn, dir))
                  ? static_cast<BYTE>(ord - 1)
                  : 0xFF;
      }
    } else {
      if (!ord && sum == sum_sfn(dir)) return FR_OK;  // long name matched
      if (!(dp->fn[kNameStatus] & kNsLoss) && !memcmp(dir, dp->fn, kSfnLen)) return FR_OK;
      ord = 0xFF;
      dp->lfn_idx = kNoLfn;
    }
    res = dir_next(dp, false);
    if (res != FR_OK) return res;
  }
}

FRESULT dir_register(DIR* dp) {
  BYTE sn[12];
  memcpy(sn, dp->fn, 12);
  WCHAR* lfn = dp->lfn;
  FRESULT res;
  if (sn[kNameStatus] & kNsLoss) {
    // Find a numbered 8.3 name that is not taken yet.
    dp->fn[kNameStatus] = 0;
    dp->lfn = nullptr;  // compare 8.3 names only
    UINT n;
    for (n = 1; n <= kNumTries; n++) {
      gen_numname(dp->fn, sn, lfn, n);
      res = dir_find(dp);
      if (res != FR_OK) break;
    }
    dp->lfn = lfn;
    if (n > kNumTries) return FR_DENIED;
    if (res != FR_NO_FILE) return res;
    dp->fn[kNameStatus] = sn[kNameStatus];
  }
  UINT nent = 1;
  if (sn[kNameStatus] & kNsLfn) nent = (lfn_len(lfn) + kLfnCharsPerEntry - 1) / kLfnCharsPerEntry + 1;
  res = dir_alloc(dp, nent);
  if (res != FR_OK) return res;
  if (nent > 1) {
    UINT last = dp->index;
    res = dir_sdi(dp, last - (nent - 1));
    if (res != FR_OK) return res;
    BYTE sum = sum_sfn(dp->fn);
    for (UINT ord = nent - 1; ord > 0; ord--) {
      res = move_window(dp->fs, dp->sect);
      if (res != FR_OK) return res;
      fit_lfn(lfn, dir_entry(dp), static_cast<BYTE>(ord), sum);
      dp->fs->wflag = 1;
      res = dir_next(dp, false);
      if (res != FR_OK) return res;
    }
  }
  res = move_window(dp->fs, dp->sect);
  if (res != FR_OK) return res;
  BYTE* dir = dir_entry(dp);
  memset(dir, 0, SZ_DIRE);
  memcpy(dir + DIR_Name, dp->fn, kSfnLen);
  dir[DIR_NTres] = dp->fn[kNameStatus] & (kNsBody | kNsExt);
  dp->fs->wflag = 1;
  return FR_OK;
}

FRESULT dir_remove(DIR* dp) {
  UINT last = dp->index;
  FRESULT res = dir_sdi(dp, dp->lfn_idx == kNoLfn ? last : dp->lfn_idx);
  while (res == FR_OK) {
    res = move_window(dp->fs, dp->sect);
    if (res != FR_OK) break;
    BYTE* dir = dir_entry(dp);
    memset(dir, 0, SZ_DIRE);
    dir[DIR_Name] = kDeleted;
    dp->fs->wflag = 1;
    if (dp->index >= last) break;
    res = dir_next(dp, false);
  }
  return res == FR_NO_FILE ? FR_INT_ERR : res;
}

namespace {

// Appends the GBK form of a UTF-16 name to out; false if it does not fit or
// has no GBK form.
bool lfn_to_gbk(const WCHAR* lfn, TCHAR* out, UINT size) {
  UINT i = 0;
  for (; *lfn; lfn++) {
    WCHAR w = ff_convert(*lfn, 0);
    if (!w) return false;
    if (w >= 0x100) {
      if (i + 2 >= size) return false;
      out[i++] = static_cast<TCHAR>(w >> 8);
    } else if (i + 1 >= size) {
      return false;
    }
    out[i++] = static_cast<TCHAR>(w);
  }
  if (i >= size) return false;
  out[i] = 0;
  return true;
}

}  // namespace

void get_fileinfo(DIR* dp, FILINFO* fno) {
  const BYTE* dir = dir_entry(dp);
  UINT i = 0;
  bool dbc_trail = false;
  for (UINT j = 0; j < kSfnLen; j++) {
    BYTE c = dir[j];
    if (c == ' ' && !dbc_trail) continue;
    if (j == 0 && c == kE5Escape) c = kDeleted;
    if (j == kSfnBody) {
      fno->fname[i++] = '.';
      dbc_trail = false;
    }
    if (!dbc_trail && c >= 'A' && c <= 'Z' && (dir[DIR_NTres] & (j < kSfnBody ? kNsBody : kNsExt))) c += 0x20;
    dbc_trail = !dbc_trail && is_dbc1(c);
    fno->fname[i++] = static_cast<TCHAR>(c);
  }
  if (i && fno->fname[i - 1] == '.') i--;  // no extension
  fno->fname[i] = 0;
  fno->fattrib = dir[DIR_Attr];
  fno->fsize = ld_dword(dir + DIR_FileSize);
  fno->fdate = ld_word(dir + DIR_WrtDate);
  fno->ftime = ld_word(dir + DIR_WrtTime);
  if (fno->lfname && fno->lfsize) {
    fno->lfname[0] = 0;
    if (dp->lfn && dp->lfn_idx != kNoLfn && !lfn_to_gbk(dp->lfn, fno->lfname, fno->lfsize)) {
      fno->lfname[0] = 0;  // not representable or too long: the 8.3 name stands
    }
  }
}

namespace {

// Parses one path segment into dp->lfn and the 8.3 form in dp->fn.
FRESULT create_name(DIR* dp, const TCHAR** path) {
  const BYTE* p = reinterpret_cast<const BYTE*>(*path);
  WCHAR* lfn = dp->lfn;
  UINT di = 0;
  BYTE cf;
  for (;;) {
    WCHAR w = p[0];
    if (w < 0x20 || w == '/' || w == '\\') break;
    p++;
    if (di >= _MAX_LFN) return FR_INVALID_NAME;
    if (w >= 0x80) {
      if (!is_dbc1(static_cast<BYTE>(w)) || !is_dbc2(p[0])) return FR_INVALID_NAME;
      w = static_cast<WCHAR>((w << 8) | p[0]);
      p++;
      w = ff_convert(w, 1);
      if (!w) return FR_INVALID_NAME;
    } else if (strchr(kBadLfnChars, static_cast<char>(w))) {
      return FR_INVALID_NAME;
    }
    lfn[di++] = w;
  }
  // Skip repeated separators; the path ends at any control character.
  while (*p == '/' || *p == '\\') p++;
  *path = reinterpret_cast<const TCHAR*>(p);
  cf = (*p < 0x20) ? kNsLast : 0;

  // Trailing spaces and dots are not part of a name.
  while (di) {
    WCHAR w = lfn[di - 1];
    if (w != ' ' && w != '.') break;
    di--;
  }
  if (!di) return FR_INVALID_NAME;
  lfn[di] = 0;

  // 8.3 form
  BYTE* fn = dp->fn;
  memset(fn, ' ', kSfnLen);
  UINT si = 0;
  while (lfn[si] == ' ' || lfn[si] == '.') si++;
  if (si) cf |= kNsLoss | kNsLfn;
  UINT dot = di;
  while (dot > 0 && lfn[dot - 1] != '.') dot--;
  dot = dot ? dot - 1 : di;  // index of the last dot, or di when none
  if (dot < si) dot = di;

  UINT i = 0, ni = kSfnBody;
  BYTE b = 0;
  for (;;) {
    WCHAR w = lfn[si++];
    if (!w) break;
    if (w == ' ' || (w == '.' && si - 1 != dot)) {
      cf |= kNsLoss | kNsLfn;
      continue;
    }
    if (i >= ni || si - 1 == dot) {
      if (ni == kSfnLen) {
        cf |= kNsLoss | kNsLfn;
        break;
      }
      if (si - 1 != dot) cf |= kNsLoss | kNsLfn;
      if (dot == di || si - 1 > dot) break;  // no extension
      si = dot + 1;
      i = kSfnBody;
      ni = kSfnLen;
      b <<= 2;
      continue;
    }
    if (w >= 0x80) {
      w = ff_convert(ff_wtoupper(w), 0);
      cf |= kNsLfn;  // non-ASCII names always get a long name
    }
    if (w >= 0x100) {
      if (i >= ni - 1) {
        cf |= kNsLoss | kNsLfn;
        i = ni;
        continue;
      }
      fn[i++] = static_cast<BYTE>(w >> 8);
    } else if (!w || strchr(kBadSfnChars, static_cast<char>(w))) {
      w = '_';
      cf |= kNsLoss | kNsLfn;
    } else if (w >= 'A' && w <= 'Z') {
      b |= 2;
    } else if (w >= 'a' && w <= 'z') {
      b |= 1;
      w -= 0x20;
    }
    fn[i++] = static_cast<BYTE>(w);
  }
  if (fn[0] == kDeleted) fn[0] = kE5Escape;
  if (ni == kSfnBody) b <<= 2;
  if ((b & 0x0C) == 0x0C || (b & 0x03) == 0x03) cf |= kNsLfn;  // mixed case
  if (!(cf & kNsLfn)) {
    if ((b & 0x03) == 0x01) cf |= kNsExt;
    if ((b & 0x0C) == 0x04) cf |= kNsBody;
  }
  fn[kNameStatus] = cf;
  return FR_OK;
}

}  // namespace

FRESULT follow_path(DIR* dp, const TCHAR* path, DWORD avoid) {
  while (*path == '/' || *path == '\\') path++;
  dp->sclust = 0;
  if (static_cast<BYTE>(*path) < 0x20) {
    dp->fn[0] = 0;
    dp->lfn_idx = kNoLfn;
    return dir_sdi(dp, 0);
  }
  for (;;) {
    FRESULT res = create_name(dp, &path);
    if (res != FR_OK) return res;
    res = dir_find(dp);
    BYTE ns = dp->fn[kNameStatus];
    if (res != FR_OK) {
      if (res == FR_NO_FILE && !(ns & kNsLast)) res = FR_NO_PATH;
      return res;
    }
    if (ns & kNsLast) return FR_OK;
    const BYTE* dir = dir_entry(dp);
    if (!(dir[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
    dp->sclust = ld_clust(dp->fs, dir);
    if (avoid && dp->sclust == avoid) return FR_INVALID_NAME;
  }
}

FRESULT find_object(DIR* dp, const TCHAR* path, bool wmode, WCHAR* lbuf) {
  FRESULT res = find_volume(&path, &dp->fs, wmode);
  if (res != FR_OK) return res;
  dp->lfn = lbuf;
  return follow_path(dp, path);
}

}  // namespace ff_core
