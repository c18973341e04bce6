// FAT12/16/32 file system core: volume mount, FAT chains, directories with
// long names, files. Every structure read from the card is range-checked
// before use, and every walk is bounded, so a damaged or hostile card gives
// an error code instead of a fault or a hang.
#include "ff.h"

#include <string.h>

#include "diskio.h"
#include "ff_layout.h"

using namespace ff_layout;

// The module implements the board's configuration only; a different
// ffconf.h would silently not take effect, so it is refused.
#if _FS_READONLY != 0 || _FS_MINIMIZE != 0 || _USE_LFN != 2 || _MAX_LFN != 255 || _LFN_UNICODE != 0 || \
    _CODE_PAGE != 936 || _FS_RPATH != 0 || _STR_VOLUME_ID != 0 || _MULTI_PARTITION != 0 || _FS_TINY != 0 || \
    _FS_LOCK != 0 || _FS_REENTRANT != 0 || _MIN_SS != 512 || _MAX_SS != 4096 || _FS_NOFSINFO != 0
#error "ffconf.h asks for options this FAT module does not implement"
#endif

#if defined(__arm__)
// The 32-bit layout: a 4096-byte sector buffer and 44 bytes of state, of
// which 8 hold the remembered cluster run.
static_assert(sizeof(FIL) == 4140, "FIL layout changed");
#endif

namespace {

// Name status flags, kept in DIR::fn[11]
constexpr BYTE NS_LOSS = 0x01; // the 8.3 name lost characters
constexpr BYTE NS_LFN = 0x02;  // a long-name entry is needed
constexpr BYTE NS_LAST = 0x04; // last segment of the path
constexpr BYTE NS_BODY = 0x08; // lower-case body (stored in DIR_NTres)
constexpr BYTE NS_EXT = 0x10;  // lower-case extension (stored in DIR_NTres)
constexpr UINT NSFLAG = kSfnLen;

constexpr DWORD kNoSector = 0xFFFFFFFF;
constexpr DWORD kUnknown = 0xFFFFFFFF;
constexpr DWORD kFatDiskError = 0xFFFFFFFF; // get_fat result on a read failure
constexpr WORD kNoLfn = 0xFFFF;
constexpr UINT kNumTries = 100; // numbered 8.3 names tried before giving up
constexpr UINT kSequentialTails = 5; // ~1..~5 before hashed tails
constexpr BYTE kNoFsinfo = 0x80;     // FATFS::fsi_flag: volume without FSINFO in sector 1
constexpr BYTE FA__BACKWARD = 0x80;  // FIL::flag: the last seek moved towards the start

// Characters not allowed in any name, and those not allowed in 8.3 names only
constexpr char kBadLfnChars[] = "\"*:<>?|\x7F";
constexpr char kBadSfnChars[] = "+,;=[]";

FATFS* FatFs[_VOLUMES]; // registered work areas
WORD Fsid;              // mount counter, makes stale objects detectable

inline UINT SS(const FATFS* fs) { return fs->ssize; }
inline UINT entries_per_sector(const FATFS* fs) { return SS(fs) / SZ_DIRE; }
inline DWORD cluster_bytes(const FATFS* fs) { return (DWORD)fs->csize * SS(fs); }

// GBK lead and trail bytes
inline bool is_dbc1(BYTE c) { return c >= 0x81 && c <= 0xFE; }
inline bool is_dbc2(BYTE c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

inline bool is_eoc(const FATFS* fs, DWORD v)
{
    switch (fs->fs_type) {
    case FS_FAT12: return v >= 0xFF8;
    case FS_FAT16: return v >= 0xFFF8;
    default: return v >= 0x0FFFFFF8;
    }
}

inline DWORD eoc_mark(const FATFS* fs)
{
    switch (fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    default: return 0x0FFFFFFF;
    }
}

//---------------------------------------------------------------------------
// Sector window
//---------------------------------------------------------------------------

FRESULT sync_window(FATFS* fs)
{
    if (!fs->wflag) return FR_OK;
    DWORD wsect = fs->winsect;
    if (disk_write(fs->drv, fs->win, wsect, 1) != RES_OK) return FR_DISK_ERR;
    fs->wflag = 0;
    // A FAT sector goes to every FAT copy.
    if (wsect - fs->fatbase < fs->fsize) {
        for (BYTE n = fs->n_fats; n >= 2; n--) {
            wsect += fs->fsize;
            if (disk_write(fs->drv, fs->win, wsect, 1) != RES_OK) return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

FRESULT move_window(FATFS* fs, DWORD sector)
{
    if (sector == fs->winsect) return FR_OK;
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (disk_read(fs->drv, fs->win, sector, 1) != RES_OK) {
        fs->winsect = kNoSector; // window content is undefined now
        return FR_DISK_ERR;
    }
    fs->winsect = sector;
    return FR_OK;
}

// Writes back the window, the FSINFO hints and flushes the drive.
FRESULT sync_fs(FATFS* fs)
{
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1) {
        memset(fs->win, 0, SS(fs));
        st_dword(fs->win + FSI_LeadSig, kFsiLeadSig);
        st_dword(fs->win + FSI_StrucSig, kFsiStrucSig);
        st_dword(fs->win + FSI_Free_Count, fs->free_clust);
        st_dword(fs->win + FSI_Nxt_Free, fs->last_clust);
        st_dword(fs->win + FSI_TrailSig, kFsiTrailSig);
        fs->winsect = fs->volbase + 1;
        if (disk_write(fs->drv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
        fs->fsi_flag = 0;
    }
    if (disk_ioctl(fs->drv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

//---------------------------------------------------------------------------
// FAT access
//---------------------------------------------------------------------------

inline DWORD clust2sect(const FATFS* fs, DWORD clst)
{
    return fs->database + (clst - 2) * fs->csize;
}

inline bool valid_cluster(const FATFS* fs, DWORD clst) { return clst >= 2 && clst < fs->n_fatent; }

// Raw FAT entry of clst; kFatDiskError on a read failure, 1 for a cluster out of range.
DWORD get_fat(FATFS* fs, DWORD clst)
{
    if (!valid_cluster(fs, clst)) return 1;
    const UINT ss = SS(fs);
    switch (fs->fs_type) {
    case FS_FAT12: {
        // 12-bit entries may straddle two sectors.
        UINT bc = clst + clst / 2;
        if (move_window(fs, fs->fatbase + bc / ss) != FR_OK) return kFatDiskError;
        UINT wc = fs->win[bc % ss];
        bc++;
        if (move_window(fs, fs->fatbase + bc / ss) != FR_OK) return kFatDiskError;
        wc |= (UINT)fs->win[bc % ss] << 8;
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

FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val)
{
    if (!valid_cluster(fs, clst)) return FR_INT_ERR;
    const UINT ss = SS(fs);
    FRESULT res;
    switch (fs->fs_type) {
    case FS_FAT12: {
        UINT bc = clst + clst / 2;
        res = move_window(fs, fs->fatbase + bc / ss);
        if (res != FR_OK) return res;
        BYTE* p = fs->win + bc % ss;
        *p = (clst & 1) ? (BYTE)((*p & 0x0F) | ((BYTE)val << 4)) : (BYTE)val;
        fs->wflag = 1;
        bc++;
        res = move_window(fs, fs->fatbase + bc / ss);
        if (res != FR_OK) return res;
        p = fs->win + bc % ss;
        *p = (clst & 1) ? (BYTE)(val >> 4) : (BYTE)((*p & 0xF0) | ((BYTE)(val >> 8) & 0x0F));
        break;
    }
    case FS_FAT16:
        res = move_window(fs, fs->fatbase + clst / (ss / 2));
        if (res != FR_OK) return res;
        st_word(fs->win + clst * 2 % ss, (WORD)val);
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

// Follows one link of a chain: *next is the following cluster, or 0 at the end.
FRESULT chain_next(FATFS* fs, DWORD clst, DWORD* next)
{
    DWORD v = get_fat(fs, clst);
    if (v == kFatDiskError) return FR_DISK_ERR;
    if (v < 2) return FR_INT_ERR; // free or reserved entry inside a chain
    if (valid_cluster(fs, v)) {
        *next = v;
        return FR_OK;
    }
    if (is_eoc(fs, v)) {
        *next = 0;
        return FR_OK;
    }
    return FR_INT_ERR; // bad-cluster mark or a cluster beyond the volume
}

// Frees the chain starting at clst.
FRESULT remove_chain(FATFS* fs, DWORD clst)
{
    if (!valid_cluster(fs, clst)) return FR_INT_ERR;
    // A chain cannot be longer than the volume; the bound also stops cycles.
    for (DWORD n = 0; n < fs->n_fatent - 2; n++) {
        DWORD v = get_fat(fs, clst);
        if (v == kFatDiskError) return FR_DISK_ERR;
        if (v < 2) return FR_INT_ERR; // already free: cycle or cross-link
        FRESULT res = put_fat(fs, clst, 0);
        if (res != FR_OK) return res;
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

// Allocates a cluster and links it after clst (0: start a new chain).
// Returns the new cluster, 0 when the volume is full, 1 on a broken volume,
// kFatDiskError on a disk error.
DWORD create_chain(FATFS* fs, DWORD clst)
{
    DWORD scl;
    if (clst == 0) {
        scl = fs->last_clust;
        if (!valid_cluster(fs, scl)) scl = 1;
    } else {
        DWORD v = get_fat(fs, clst);
        if (v == kFatDiskError) return kFatDiskError;
        if (v < 2) return 1;
        if (valid_cluster(fs, v)) return v; // already followed by a cluster
        scl = clst;
    }
    if (fs->free_clust == 0) return 0;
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
        if (ncl == scl) return 0; // went round once: no free cluster
    }
    if (put_fat(fs, ncl, eoc_mark(fs)) != FR_OK) return kFatDiskError;
    if (clst != 0 && put_fat(fs, clst, ncl) != FR_OK) return kFatDiskError;
    fs->last_clust = ncl;
    if (fs->free_clust != kUnknown && fs->free_clust > 0) fs->free_clust--;
    fs->fsi_flag |= 1;
    return ncl;
}

// Maps a create_chain result to a result code (FR_OK: *out is the cluster).
FRESULT chain_result(DWORD ncl, FRESULT when_full, DWORD* out)
{
    if (ncl == 0) return when_full;
    if (ncl == 1) return FR_INT_ERR;
    if (ncl == kFatDiskError) return FR_DISK_ERR;
    *out = ncl;
    return FR_OK;
}

// Writes zeros over every sector of a cluster through the window.
FRESULT clear_cluster(FATFS* fs, DWORD clst)
{
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    DWORD sect = clust2sect(fs, clst);
    memset(fs->win, 0, SS(fs));
    for (UINT n = 0; n < fs->csize; n++) {
        if (disk_write(fs->drv, fs->win, sect + n, 1) != RES_OK) {
            fs->winsect = kNoSector;
            return FR_DISK_ERR;
        }
    }
    fs->winsect = sect; // the window now mirrors the cluster's first sector
    return FR_OK;
}

//---------------------------------------------------------------------------
// Directory entries
//---------------------------------------------------------------------------

DWORD ld_clust(const FATFS* fs, const BYTE* dir)
{
    DWORD cl = ld_word(dir + DIR_FstClusLO);
    if (fs->fs_type == FS_FAT32) cl |= (DWORD)ld_word(dir + DIR_FstClusHI) << 16;
    return cl;
}

void st_clust(BYTE* dir, DWORD cl)
{
    st_word(dir + DIR_FstClusLO, (WORD)cl);
    st_word(dir + DIR_FstClusHI, (WORD)(cl >> 16));
}

inline BYTE* dir_entry(DIR* dp) { return dp->fs->win + (dp->index % entries_per_sector(dp->fs)) * SZ_DIRE; }

// Positions dp at entry idx of its directory.
FRESULT dir_sdi(DIR* dp, UINT idx)
{
    FATFS* fs = dp->fs;
    dp->index = (WORD)idx;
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

// Moves to the next entry; with stretch the directory grows at its end.
// FR_NO_FILE at the end (or FR_DENIED when it cannot grow).
FRESULT dir_next(DIR* dp, bool stretch)
{
    FATFS* fs = dp->fs;
    UINT i = dp->index + 1u;
    if (i >= kMaxDirEntries || dp->sect == 0) return FR_NO_FILE;
    if (i % entries_per_sector(fs) == 0) {
        dp->sect++;
        if (dp->clust == 0) {
            if (i >= fs->n_rootdir) return FR_NO_FILE; // static root is full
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
    dp->index = (WORD)i;
    return FR_OK;
}

// Finds nent consecutive free entries; dp ends on the last of them.
FRESULT dir_alloc(DIR* dp, UINT nent)
{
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
bool cmp_lfn(const WCHAR* lfn, const BYTE* dir)
{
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
            return false; // padding after the terminator must be 0xFFFF
        }
    }
    // The last entry must end where the wanted name ends.
    if ((dir[LDIR_Ord] & LLEF) && wc && i <= _MAX_LFN && lfn[i]) return false;
    return true;
}

// Stores one long-name entry's characters into lfn.
bool pick_lfn(WCHAR* lfn, const BYTE* dir)
{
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

void fit_lfn(const WCHAR* lfn, BYTE* dir, BYTE ord, BYTE sum)
{
    dir[LDIR_Chksum] = sum;
    dir[LDIR_Attr] = AM_LFN;
    dir[LDIR_Type] = 0;
    st_word(dir + LDIR_FstClusLO, 0);
    UINT i = (ord - 1u) * kLfnCharsPerEntry;
    WCHAR wc = 0;
    for (UINT s = 0; s < kLfnCharsPerEntry; s++) {
        if (wc != kLfnPad) wc = lfn[i++];
        st_word(dir + kLfnOffsets[s], wc);
        if (!wc) wc = kLfnPad; // pad after the terminator
    }
    if (wc == kLfnPad || !lfn[i]) ord |= LLEF;
    dir[LDIR_Ord] = ord;
}

// Length of the name in UTF-16 units.
UINT lfn_len(const WCHAR* lfn)
{
    UINT n = 0;
    while (lfn[n]) n++;
    return n;
}

// Hash of a long name, seed of the numbered 8.3 names past the first few.
DWORD lfn_hash(const WCHAR* lfn)
{
    DWORD h = 2166136261u;
    for (; *lfn; lfn++) {
        h ^= *lfn;
        h *= 16777619u;
    }
    return h;
}

// Makes the numbered 8.3 name "BODY~N" from src for try seq.
void gen_numname(BYTE* dst, const BYTE* src, const WCHAR* lfn, UINT seq)
{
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
        ns[i--] = (char)(d < 10 ? '0' + d : 'A' + d - 10);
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
        dst[j++] = (i < kSfnBody) ? (BYTE)ns[i++] : ' ';
    } while (j < kSfnBody);
}

// Reads the next valid object of the directory (a file, folder, or with vol
// the volume label), assembling its long name into dp->lfn.
FRESULT dir_read(DIR* dp, bool vol)
{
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
        if (c == kDeleted || c == '.' || (BYTE)((a & ~AM_ARC) == AM_VOL) != vol) {
            ord = 0xFF;
        } else if (a == AM_LFN) {
            if (c & LLEF) {
                sum = dir[LDIR_Chksum];
                c &= (BYTE)~LLEF;
                ord = c;
                dp->lfn_idx = dp->index;
            }
            ord = (c >= 1 && c <= kMaxLfnEntries && c == ord && sum == dir[LDIR_Chksum] &&
                   dp->lfn && pick_lfn(dp->lfn, dir))
                      ? (BYTE)(ord - 1)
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

// Finds the object named in dp->fn / dp->lfn in the directory.
FRESULT dir_find(DIR* dp)
{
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
                    c &= (BYTE)~LLEF;
                    ord = c;
                    dp->lfn_idx = dp->index;
                }
                ord = (c >= 1 && c <= kMaxLfnEntries && c == ord && sum == dir[LDIR_Chksum] &&
                       cmp_lfn(dp->lfn, dir))
                          ? (BYTE)(ord - 1)
                          : 0xFF;
            }
        } else {
            if (!ord && sum == sum_sfn(dir)) return FR_OK; // long name matched
            if (!(dp->fn[NSFLAG] & NS_LOSS) && !memcmp(dir, dp->fn, kSfnLen)) return FR_OK;
            ord = 0xFF;
            dp->lfn_idx = kNoLfn;
        }
        res = dir_next(dp, false);
        if (res != FR_OK) return res;
    }
}

// Adds the object named in dp to its directory; dp ends on the 8.3 entry.
FRESULT dir_register(DIR* dp)
{
    BYTE sn[12];
    memcpy(sn, dp->fn, 12);
    WCHAR* lfn = dp->lfn;
    FRESULT res;
    if (sn[NSFLAG] & NS_LOSS) {
        // Find a numbered 8.3 name that is not taken yet.
        dp->fn[NSFLAG] = 0;
        dp->lfn = nullptr; // compare 8.3 names only
        UINT n;
        for (n = 1; n <= kNumTries; n++) {
            gen_numname(dp->fn, sn, lfn, n);
            res = dir_find(dp);
            if (res != FR_OK) break;
        }
        dp->lfn = lfn;
        if (n > kNumTries) return FR_DENIED;
        if (res != FR_NO_FILE) return res;
        dp->fn[NSFLAG] = sn[NSFLAG];
    }
    UINT nent = 1;
    if (sn[NSFLAG] & NS_LFN) nent = (lfn_len(lfn) + kLfnCharsPerEntry - 1) / kLfnCharsPerEntry + 1;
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
            fit_lfn(lfn, dir_entry(dp), (BYTE)ord, sum);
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
    dir[DIR_NTres] = dp->fn[NSFLAG] & (NS_BODY | NS_EXT);
    dp->fs->wflag = 1;
    return FR_OK;
}

// Marks the current object's entries (long-name entries too) free.
FRESULT dir_remove(DIR* dp)
{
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

// Appends the GBK form of a UTF-16 name to out; false if it does not fit or
// has no GBK form.
bool lfn_to_gbk(const WCHAR* lfn, TCHAR* out, UINT size)
{
    UINT i = 0;
    for (; *lfn; lfn++) {
        WCHAR w = ff_convert(*lfn, 0);
        if (!w) return false;
        if (w >= 0x100) {
            if (i + 2 >= size) return false;
            out[i++] = (TCHAR)(w >> 8);
        } else if (i + 1 >= size) {
            return false;
        }
        out[i++] = (TCHAR)w;
    }
    if (i >= size) return false;
    out[i] = 0;
    return true;
}

void get_fileinfo(DIR* dp, FILINFO* fno)
{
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
        if (!dbc_trail && c >= 'A' && c <= 'Z' && (dir[DIR_NTres] & (j < kSfnBody ? NS_BODY : NS_EXT))) c += 0x20;
        dbc_trail = !dbc_trail && is_dbc1(c);
        fno->fname[i++] = (TCHAR)c;
    }
    if (i && fno->fname[i - 1] == '.') i--; // no extension
    fno->fname[i] = 0;
    fno->fattrib = dir[DIR_Attr];
    fno->fsize = ld_dword(dir + DIR_FileSize);
    fno->fdate = ld_word(dir + DIR_WrtDate);
    fno->ftime = ld_word(dir + DIR_WrtTime);
    if (fno->lfname && fno->lfsize) {
        fno->lfname[0] = 0;
        if (dp->lfn && dp->lfn_idx != kNoLfn && !lfn_to_gbk(dp->lfn, fno->lfname, fno->lfsize)) {
            fno->lfname[0] = 0; // not representable or too long: the 8.3 name stands
        }
    }
}

// Parses one path segment into dp->lfn and the 8.3 form in dp->fn.
FRESULT create_name(DIR* dp, const TCHAR** path)
{
    const BYTE* p = (const BYTE*)*path;
    WCHAR* lfn = dp->lfn;
    UINT di = 0;
    BYTE cf;
    for (;;) {
        WCHAR w = p[0];
        if (w < 0x20 || w == '/' || w == '\\') break;
        p++;
        if (di >= _MAX_LFN) return FR_INVALID_NAME;
        if (w >= 0x80) {
            if (!is_dbc1((BYTE)w) || !is_dbc2(p[0])) return FR_INVALID_NAME;
            w = (WCHAR)((w << 8) | p[0]);
            p++;
            w = ff_convert(w, 1);
            if (!w) return FR_INVALID_NAME;
        } else if (strchr(kBadLfnChars, (char)w)) {
            return FR_INVALID_NAME;
        }
        lfn[di++] = w;
    }
    // Skip repeated separators; the path ends at any control character.
    while (*p == '/' || *p == '\\') p++;
    *path = (const TCHAR*)p;
    cf = (*p < 0x20) ? NS_LAST : 0;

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
    if (si) cf |= NS_LOSS | NS_LFN;
    UINT dot = di;
    while (dot > 0 && lfn[dot - 1] != '.') dot--;
    dot = dot ? dot - 1 : di; // index of the last dot, or di when none
    if (dot < si) dot = di;

    UINT i = 0, ni = kSfnBody;
    BYTE b = 0;
    for (;;) {
        WCHAR w = lfn[si++];
        if (!w) break;
        if (w == ' ' || (w == '.' && si - 1 != dot)) {
            cf |= NS_LOSS | NS_LFN;
            continue;
        }
        if (i >= ni || si - 1 == dot) {
            if (ni == kSfnLen) {
                cf |= NS_LOSS | NS_LFN;
                break;
            }
            if (si - 1 != dot) cf |= NS_LOSS | NS_LFN;
            if (dot == di || si - 1 > dot) break; // no extension
            si = dot + 1;
            i = kSfnBody;
            ni = kSfnLen;
            b <<= 2;
            continue;
        }
        if (w >= 0x80) {
            w = ff_convert(ff_wtoupper(w), 0);
            cf |= NS_LFN; // non-ASCII names always get a long name
        }
        if (w >= 0x100) {
            if (i >= ni - 1) {
                cf |= NS_LOSS | NS_LFN;
                i = ni;
                continue;
            }
            fn[i++] = (BYTE)(w >> 8);
        } else if (!w || strchr(kBadSfnChars, (char)w)) {
            w = '_';
            cf |= NS_LOSS | NS_LFN;
        } else if (w >= 'A' && w <= 'Z') {
            b |= 2;
        } else if (w >= 'a' && w <= 'z') {
            b |= 1;
            w -= 0x20;
        }
        fn[i++] = (BYTE)w;
    }
    if (fn[0] == kDeleted) fn[0] = kE5Escape;
    if (ni == kSfnBody) b <<= 2;
    if ((b & 0x0C) == 0x0C || (b & 0x03) == 0x03) cf |= NS_LFN; // mixed case
    if (!(cf & NS_LFN)) {
        if ((b & 0x03) == 0x01) cf |= NS_EXT;
        if ((b & 0x0C) == 0x04) cf |= NS_BODY;
    }
    fn[NSFLAG] = cf;
    return FR_OK;
}

// Walks the path from the root. On FR_OK dp is on the object, or dp->sect
// holds the root itself when the path names no object (dp->fn[0] == 0).
// A directory whose first cluster is avoid ends the walk with FR_INVALID_NAME
// (used to keep a folder from being moved into itself).
FRESULT follow_path(DIR* dp, const TCHAR* path, DWORD avoid = 0)
{
    while (*path == '/' || *path == '\\') path++;
    dp->sclust = 0;
    if ((BYTE)*path < 0x20) {
        dp->fn[0] = 0;
        dp->lfn_idx = kNoLfn;
        return dir_sdi(dp, 0);
    }
    for (;;) {
        FRESULT res = create_name(dp, &path);
        if (res != FR_OK) return res;
        res = dir_find(dp);
        BYTE ns = dp->fn[NSFLAG];
        if (res != FR_OK) {
            if (res == FR_NO_FILE && !(ns & NS_LAST)) res = FR_NO_PATH;
            return res;
        }
        if (ns & NS_LAST) return FR_OK;
        const BYTE* dir = dir_entry(dp);
        if (!(dir[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
        dp->sclust = ld_clust(dp->fs, dir);
        if (avoid && dp->sclust == avoid) return FR_INVALID_NAME;
    }
}

inline bool names_root(const DIR* dp) { return dp->fn[0] == 0; }

//---------------------------------------------------------------------------
// Volume
//---------------------------------------------------------------------------

enum class BootKind { Fat, OtherBootRecord, NoBootRecord, DiskError };

BootKind check_fs(FATFS* fs, DWORD sect)
{
    fs->wflag = 0;
    fs->winsect = kNoSector;
    if (move_window(fs, sect) != FR_OK) return BootKind::DiskError;
    if (ld_word(fs->win + BS_55AA) != kBootSignature) return BootKind::NoBootRecord;
    if (!memcmp(fs->win + BS_FilSysType, "FAT", 3)) return BootKind::Fat;
    if (!memcmp(fs->win + BS_FilSysType32, "FAT32", 5)) return BootKind::Fat;
    return BootKind::OtherBootRecord;
}

// Reads and checks the BPB at bsect and fills the work area.
FRESULT mount_bpb(FATFS* fs, DWORD bsect)
{
    const BYTE* win = fs->win;
    const UINT ss = SS(fs);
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
    uint64_t sysect = (uint64_t)rsv + (uint64_t)fasize * nfats + nroot / entries_per_sector(fs);
    if (tsect <= sysect) return FR_NO_FILESYSTEM;
    if ((uint64_t)bsect + tsect > 0xFFFFFFFFull) return FR_NO_FILESYSTEM;
    DWORD nclst = (DWORD)((tsect - sysect) / csize);
    if (!nclst || nclst > kMaxFat32Clusters) return FR_NO_FILESYSTEM;
    BYTE fmt = nclst < MIN_FAT16 ? FS_FAT12 : nclst < MIN_FAT32 ? FS_FAT16 : FS_FAT32;

    fs->n_fatent = nclst + 2;
    fs->volbase = bsect;
    fs->fatbase = bsect + rsv;
    fs->database = (DWORD)(bsect + sysect);
    fs->csize = csize;
    fs->n_fats = nfats;
    fs->fsize = fasize;
    fs->n_rootdir = nroot;
    uint64_t fat_bytes;
    if (fmt == FS_FAT32) {
        if (nroot != 0 || ld_word(win + BPB_FSVer) != 0) return FR_NO_FILESYSTEM;
        fs->dirbase = ld_dword(win + BPB_RootClus);
        if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
        fat_bytes = (uint64_t)fs->n_fatent * 4;
    } else {
        if (nroot == 0) return FR_NO_FILESYSTEM;
        fs->dirbase = fs->fatbase + fasize * nfats;
        fat_bytes = fmt == FS_FAT16 ? (uint64_t)fs->n_fatent * 2
                                    : (uint64_t)fs->n_fatent * 3 / 2 + (fs->n_fatent & 1);
    }
    if ((uint64_t)fasize * ss < fat_bytes) return FR_NO_FILESYSTEM; // FAT too small for the clusters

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
    fs->id = ++Fsid;
    return FR_OK;
}

// Finds the work area for path's volume and mounts it when needed.
FRESULT find_volume(const TCHAR** path, FATFS** rfs, bool wmode)
{
    *rfs = nullptr;
    int vol = ff_core::ld_number(path);
    if (vol < 0) return FR_INVALID_DRIVE;
    FATFS* fs = FatFs[vol];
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
    fs->drv = (BYTE)vol;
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
            const BYTE* pte = table + i * SZ_PTE;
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

// Checks that an open object still belongs to a mounted volume.
FRESULT validate(FATFS* fs, WORD id)
{
    if (!fs || !fs->fs_type || fs->id != id || (disk_status(fs->drv) & STA_NOINIT)) return FR_INVALID_OBJECT;
    return FR_OK;
}

//---------------------------------------------------------------------------
// File cluster map
//---------------------------------------------------------------------------

void forget_run(FIL* fp)
{
    fp->clust = 0;
    fp->run_idx = fp->run_end = 0;
}

// Cluster number at file cluster index cidx. *clst is 0 when the chain ends
// before cidx (only possible for cidx past the allocated clusters).
// The remembered run makes repeated lookups inside it free; a walk starts at
// the end of the run when the target lies beyond it, else at the first cluster.
FRESULT file_cluster(FIL* fp, DWORD cidx, DWORD* clst)
{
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
        if (!next) return FR_OK; // end of chain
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
FRESULT file_cluster_alloc(FIL* fp, DWORD cidx, DWORD* clst)
{
    FATFS* fs = fp->fs;
    *clst = 0;
    if (cidx >= fs->n_fatent - 2) return FR_OK; // more clusters than the volume has: full
    FRESULT res = file_cluster(fp, cidx, clst);
    if (res != FR_OK || *clst) return res;
    if (!fp->sclust) {
        DWORD ncl = 0;
        res = chain_result(create_chain(fs, 0), FR_OK, &ncl);
        if (res != FR_OK) return res;
        if (!ncl) return FR_OK; // full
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
        if (!ncl) return FR_OK; // full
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
FRESULT fil_buffer(FIL* fp, DWORD sect, bool fetch)
{
    if (fp->dsect == sect) return FR_OK;
    FATFS* fs = fp->fs;
    if (fp->flag & FA__DIRTY) {
        if (disk_write(fs->drv, fp->buf, fp->dsect, 1) != RES_OK) return FR_DISK_ERR;
        fp->flag &= (BYTE)~FA__DIRTY;
    }
    if (fetch) {
        if (disk_read(fs->drv, fp->buf, sect, 1) != RES_OK) {
            fp->dsect = 0;
            return FR_DISK_ERR;
        }
    } else {
        memset(fp->buf, 0, SS(fs));
    }
    fp->dsect = sect;
    return FR_OK;
}

FRESULT fil_flush(FIL* fp)
{
    if (fp->flag & FA__DIRTY) {
        if (disk_write(fp->fs->drv, fp->buf, fp->dsect, 1) != RES_OK) return FR_DISK_ERR;
        fp->flag &= (BYTE)~FA__DIRTY;
    }
    return FR_OK;
}

inline FRESULT abort_file(FIL* fp, FRESULT res)
{
    fp->err = (BYTE)res;
    return res;
}

// Writes btw bytes from buff (zeros when buff is null) at the position.
FRESULT write_core(FIL* fp, const BYTE* buff, UINT btw, UINT* bw)
{
    FATFS* fs = fp->fs;
    const UINT ss = SS(fs);
    const DWORD cbytes = cluster_bytes(fs);
    *bw = 0;
    if ((DWORD)(fp->fptr + btw) < fp->fptr) btw = (UINT)(0xFFFFFFFFu - fp->fptr); // 4 GiB limit
    while (btw) {
        DWORD clst;
        FRESULT res = file_cluster_alloc(fp, fp->fptr / cbytes, &clst);
        if (res != FR_OK) return abort_file(fp, res);
        if (!clst) break; // volume full: a short write
        UINT csect = (UINT)((fp->fptr % cbytes) / ss);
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
                memcpy(fp->buf, buff + (fp->dsect - sect) * ss, ss);
                fp->flag &= (BYTE)~FA__DIRTY;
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

} // namespace

//---------------------------------------------------------------------------
// Services for the other source files of the module
//---------------------------------------------------------------------------

int ff_core::ld_number(const TCHAR** path)
{
    const TCHAR* tp = *path;
    if (!tp) return -1;
    const TCHAR* tt = tp;
    while ((BYTE)*tt >= 0x20 && *tt != ':') tt++;
    if (*tt != ':') return 0; // no drive prefix: volume 0
    if (tt - tp == 1 && tp[0] >= '0' && tp[0] < '0' + _VOLUMES) {
        *path = tt + 1;
        return tp[0] - '0';
    }
    return -1;
}

FATFS* ff_core::registered(int vol) { return (vol >= 0 && vol < _VOLUMES) ? FatFs[vol] : nullptr; }

//---------------------------------------------------------------------------
// API
//---------------------------------------------------------------------------

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt)
{
    const TCHAR* rp = path;
    int vol = ff_core::ld_number(&rp);
    if (vol < 0) return FR_INVALID_DRIVE;
    if (FatFs[vol]) FatFs[vol]->fs_type = 0; // the old work area is dropped
    if (fs) fs->fs_type = 0;
    FatFs[vol] = fs;
    if (!fs || opt != 1) return FR_OK;
    FATFS* rfs;
    return find_volume(&path, &rfs, false);
}

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode)
{
    if (!fp) return FR_INVALID_OBJECT;
    fp->fs = nullptr;
    if (!path) return FR_INVALID_NAME;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW;
    DIR dj;
    FRESULT res = find_volume(&path, &dj.fs, (mode & (BYTE)~FA_READ) != 0);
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
                    fs->last_clust = cl - 1; // reuse the freed clusters first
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
    fp->dir_ofs = (UINT)(dir - fs->win);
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

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br)
{
    if (!br) return FR_INVALID_PARAMETER;
    *br = 0;
    FRESULT res = validate(fp ? fp->fs : nullptr, fp ? fp->id : 0);
    if (res != FR_OK) return res;
    if (fp->err) return (FRESULT)fp->err;
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    FATFS* fs = fp->fs;
    const UINT ss = SS(fs);
    const DWORD cbytes = cluster_bytes(fs);
    DWORD remain = fp->fsize - fp->fptr;
    if (btr > remain) btr = (UINT)remain;
    BYTE* rbuff = (BYTE*)buff;

    // A reader moving backwards (a picture read from its last row to its
    // first) next wants the sector where this request starts. So when the
    // request starts and ends inside two different sectors, the tail is
    // taken first and the head last, and the head stays in the buffer.
    UINT tail = 0;
    const DWORD end = fp->fptr + btr;
    if ((fp->flag & FA__BACKWARD) && end % ss && fp->fptr % ss && (end - 1) / ss != fp->fptr / ss) {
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
        if (!clst) return abort_file(fp, FR_INT_ERR); // chain shorter than the file
        UINT csect = (UINT)((fp->fptr % cbytes) / ss);
        DWORD sect = clust2sect(fs, clst) + csect;
        UINT ofs = fp->fptr % ss;
        UINT n;
        if (ofs == 0 && btr >= ss) {
            // Whole sectors go straight into the caller's buffer.
            UINT cc = btr / ss;
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (disk_read(fs->drv, rbuff, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
            if ((fp->flag & FA__DIRTY) && fp->dsect - sect < cc) {
                memcpy(rbuff + (fp->dsect - sect) * ss, fp->buf, ss); // newer than the disk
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

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw)
{
    if (!bw) return FR_INVALID_PARAMETER;
    *bw = 0;
    FRESULT res = validate(fp ? fp->fs : nullptr, fp ? fp->id : 0);
    if (res != FR_OK) return res;
    if (fp->err) return (FRESULT)fp->err;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (!buff && btw) return FR_INVALID_PARAMETER;
    return write_core(fp, (const BYTE*)buff, btw, bw);
}

FRESULT f_sync(FIL* fp)
{
    FRESULT res = validate(fp ? fp->fs : nullptr, fp ? fp->id : 0);
    if (res != FR_OK) return res;
    if (fp->err) return (FRESULT)fp->err;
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
    fp->flag &= (BYTE)~FA__WRITTEN;
    return sync_fs(fs);
}

FRESULT f_syncvol(const TCHAR* path)
{
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, true);
    if (res != FR_OK) return res;
    return sync_fs(fs);
}

FRESULT f_close(FIL* fp)
{
    FRESULT res = validate(fp ? fp->fs : nullptr, fp ? fp->id : 0);
    if (res != FR_OK) return res;
    if (fp->flag & FA_WRITE) {
        res = f_sync(fp);
        if (res != FR_OK) return res;
    }
    fp->fs = nullptr;
    return FR_OK;
}

FRESULT f_lseek(FIL* fp, DWORD ofs)
{
    FRESULT res = validate(fp ? fp->fs : nullptr, fp ? fp->id : 0);
    if (res != FR_OK) return res;
    if (fp->err) return (FRESULT)fp->err;
    if (ofs > fp->fsize) {
        if (!(fp->flag & FA_WRITE)) {
            ofs = fp->fsize;
        } else {
            // Grow the file with zeros, never with what the card held there before.
            fp->fptr = fp->fsize;
            UINT bw;
            res = write_core(fp, nullptr, (UINT)(ofs - fp->fsize), &bw);
            if (res != FR_OK) return res;
            if (fp->fptr != ofs) return FR_DENIED; // volume full
            return FR_OK;
        }
    }
    if (ofs < fp->fptr) {
        fp->flag |= FA__BACKWARD;
    } else {
        fp->flag &= (BYTE)~FA__BACKWARD;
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

FRESULT f_truncate(FIL* fp)
{
    FRESULT res = validate(fp ? fp->fs : nullptr, fp ? fp->id : 0);
    if (res != FR_OK) return res;
    if (fp->err) return (FRESULT)fp->err;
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

FRESULT f_opendir(DIR* dp, const TCHAR* path)
{
    if (!dp) return FR_INVALID_OBJECT;
    if (!path) return FR_INVALID_NAME;
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, false);
    dp->fs = nullptr;
    if (res != FR_OK) return res;
    dp->fs = fs;
    WCHAR lbuf[_MAX_LFN + 1];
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

FRESULT f_closedir(DIR* dp)
{
    FRESULT res = validate(dp ? dp->fs : nullptr, dp ? dp->id : 0);
    if (res == FR_OK) dp->fs = nullptr;
    return res;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno)
{
    FRESULT res = validate(dp ? dp->fs : nullptr, dp ? dp->id : 0);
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

FRESULT f_stat(const TCHAR* path, FILINFO* fno)
{
    if (!path) return FR_INVALID_NAME;
    DIR dj;
    FRESULT res = find_volume(&path, &dj.fs, false);
    if (res != FR_OK) return res;
    WCHAR lbuf[_MAX_LFN + 1];
    dj.lfn = lbuf;
    res = follow_path(&dj, path);
    if (res != FR_OK) return res;
    if (names_root(&dj)) return FR_INVALID_NAME;
    if (!fno) return FR_OK;
    if (dj.lfn_idx != kNoLfn) {
        // The buffer holds the name as asked; read back the one stored.
        const UINT idx = dj.index;
        res = dir_sdi(&dj, dj.lfn_idx);
        if (res == FR_OK) res = dir_read(&dj, false);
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

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs)
{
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
        const UINT per_sect = SS(fs) / esize;
        for (DWORD c = 0; c < fs->n_fatent;) {
            res = move_window(fs, fs->fatbase + c / per_sect);
            if (res != FR_OK) return res;
            for (UINT i = c % per_sect; i < per_sect && c < fs->n_fatent; i++, c++) {
                if (c < 2) continue;
                const BYTE* p = fs->win + i * esize;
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

FRESULT f_unlink(const TCHAR* path)
{
    if (!path) return FR_INVALID_NAME;
    DIR dj;
    FRESULT res = find_volume(&path, &dj.fs, true);
    if (res != FR_OK) return res;
    WCHAR lbuf[_MAX_LFN + 1];
    dj.lfn = lbuf;
    res = follow_path(&dj, path);
    if (res != FR_OK) return res;
    if (names_root(&dj)) return FR_INVALID_NAME;
    FATFS* fs = dj.fs;
    const BYTE* dir = dir_entry(&dj);
    if (dir[DIR_Attr] & AM_RDO) return FR_DENIED;
    DWORD dclst = ld_clust(fs, dir);
    if (dir[DIR_Attr] & AM_DIR) {
        if (dclst == 0 || (fs->fs_type == FS_FAT32 && dclst == fs->dirbase)) return FR_INT_ERR; // not a subfolder
        // Only an empty folder goes (its first two entries are "." and "..").
        DIR sdj;
        sdj.fs = fs;
        sdj.lfn = nullptr;
        sdj.sclust = dclst;
        res = dir_sdi(&sdj, 2);
        if (res != FR_OK) return res;
        res = dir_read(&sdj, false);
        if (res == FR_OK) return FR_DENIED;
        if (res != FR_NO_FILE) return res;
    }
    res = dir_remove(&dj);
    if (res == FR_OK && dclst) res = remove_chain(fs, dclst);
    if (res == FR_OK) res = sync_fs(fs);
    return res;
}

FRESULT f_mkdir(const TCHAR* path)
{
    if (!path) return FR_INVALID_NAME;
    DIR dj;
    FRESULT res = find_volume(&path, &dj.fs, true);
    if (res != FR_OK) return res;
    WCHAR lbuf[_MAX_LFN + 1];
    dj.lfn = lbuf;
    res = follow_path(&dj, path);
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
        memcpy(dir + SZ_DIRE, dir, SZ_DIRE);
        dir[SZ_DIRE + 1] = '.';
        DWORD pcl = dj.sclust;
        if (fs->fs_type == FS_FAT32 && pcl == fs->dirbase) pcl = 0; // the root is cluster 0 in ".."
        st_clust(dir + SZ_DIRE, pcl);
        fs->wflag = 1;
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

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new)
{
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
    memcpy(dir + DIR_CrtTimeTenth, entry + DIR_CrtTimeTenth, SZ_DIRE - DIR_CrtTimeTenth);
    dir[DIR_Attr] = entry[DIR_Attr] | AM_ARC;
    fs->wflag = 1;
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
    res = dir_remove(&djo);
    if (res == FR_OK) res = sync_fs(fs);
    return res;
}
