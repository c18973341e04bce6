// What the FAT module's source files share: the configuration it accepts,
// the volume registry, the sector window and FAT chains, directory entries
// and paths. Internal to the module; not reentrant.
#ifndef QOR_FF_INTERNAL_H
#define QOR_FF_INTERNAL_H

#include <cstddef>

#include "diskio.h"
#include "ff.h"
#include "ff_layout.h"

// The module implements the board's configuration only; a different
// ffconf.h would silently not take effect, so it is refused.
#if _FS_READONLY != 0 || _FS_MINIMIZE != 0 || _USE_LFN != 2 || _MAX_LFN != 255 || _LFN_UNICODE != 0 ||      \
    _CODE_PAGE != 936 || _FS_RPATH != 0 || _STR_VOLUME_ID != 0 || _MULTI_PARTITION != 0 || _FS_TINY != 0 || \
    _FS_LOCK != 0 || _FS_REENTRANT != 0 || _MIN_SS != 512 || _MAX_SS != 4096 || _FS_NOFSINFO != 0
#error "ffconf.h asks for options this FAT module does not implement"
#endif

#if defined(__arm__)
// The 32-bit layout: a 4096-byte sector buffer and 44 bytes of state, of
// which 8 hold the remembered cluster run.
static_assert(sizeof(FIL) == 4140, "FIL layout changed");
#endif

namespace ff_core {

constexpr DWORD kNoSector = 0xFFFFFFFF;      // FATFS::winsect: the window holds no sector
constexpr DWORD kUnknown = 0xFFFFFFFF;       // free count or allocation hint not known
constexpr DWORD kFatDiskError = 0xFFFFFFFF;  // get_fat result on a read failure
constexpr WORD kNoLfn = 0xFFFF;              // DIR::lfn_idx: the object has no long name

inline UINT sector_size(const FATFS* fs) { return fs->ssize; }
inline UINT entries_per_sector(const FATFS* fs) { return sector_size(fs) / ff_layout::SZ_DIRE; }
inline DWORD cluster_bytes(const FATFS* fs) { return static_cast<DWORD>(fs->csize) * sector_size(fs); }

inline bool is_eoc(const FATFS* fs, DWORD v) {
  switch (fs->fs_type) {
    case FS_FAT12:
      return v >= 0xFF8;
    case FS_FAT16:
      return v >= 0xFFF8;
    default:
      return v >= 0x0FFFFFF8;
  }
}

inline DWORD eoc_mark(const FATFS* fs) {
  switch (fs->fs_type) {
    case FS_FAT12:
      return 0xFFF;
    case FS_FAT16:
      return 0xFFFF;
    default:
      return 0x0FFFFFFF;
  }
}

inline DWORD clust2sect(const FATFS* fs, DWORD clst) { return fs->database + (clst - 2) * fs->csize; }

inline bool valid_cluster(const FATFS* fs, DWORD clst) { return clst >= 2 && clst < fs->n_fatent; }

inline BYTE* dir_entry(DIR* dp) {
  return dp->fs->win + std::size_t{dp->index % entries_per_sector(dp->fs)} * ff_layout::SZ_DIRE;
}

// True when a path walk ended on the root itself.
inline bool names_root(const DIR* dp) { return dp->fn[0] == 0; }

// Volumes (ff_volume.cpp)

// Volume number from a path's "N:" prefix (advances *path past it); -1 when invalid.
int ld_number(const TCHAR** path);
// Registered work area of a volume (null when none).
FATFS* registered(int vol);
// Finds the work area for path's volume and mounts it when needed.
FRESULT find_volume(const TCHAR** path, FATFS** rfs, bool wmode);
// Checks that an open object still belongs to a mounted volume.
FRESULT validate(FATFS* fs, WORD id);

// Sector window and FAT chains (ff_fat.cpp)

// Writes the window back when it holds changes; a FAT sector goes to every FAT copy.
FRESULT sync_window(FATFS* fs);
// Makes the window hold sector, writing its old content back first.
FRESULT move_window(FATFS* fs, DWORD sector);
// Writes back the window, the FSINFO hints and flushes the drive.
FRESULT sync_fs(FATFS* fs);
// Raw FAT entry of clst; kFatDiskError on a read failure, 1 for a cluster out of range.
DWORD get_fat(FATFS* fs, DWORD clst);
// Sets the FAT entry of clst (in the window; sync_window writes it).
FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val);
// Follows one link of a chain: *next is the following cluster, or 0 at the end.
FRESULT chain_next(FATFS* fs, DWORD clst, DWORD* next);
// Frees the chain starting at clst.
FRESULT remove_chain(FATFS* fs, DWORD clst);
// Allocates a cluster and links it after clst (0: start a new chain).
// Returns the new cluster, 0 when the volume is full, 1 on a broken volume,
// kFatDiskError on a disk error.
DWORD create_chain(FATFS* fs, DWORD clst);
// Maps a create_chain result to a result code (FR_OK: *out is the cluster).
FRESULT chain_result(DWORD ncl, FRESULT when_full, DWORD* out);
// Writes zeros over every sector of a cluster through the window.
FRESULT clear_cluster(FATFS* fs, DWORD clst);

// Directory entries, names and paths (ff_dir.cpp)

// First cluster of a directory entry (its high half counts on FAT32 only).
DWORD ld_clust(const FATFS* fs, const BYTE* dir);
void st_clust(BYTE* dir, DWORD cl);
// Positions dp at entry idx of its directory.
FRESULT dir_sdi(DIR* dp, UINT idx);
// Moves to the next entry; with stretch the directory grows at its end.
// FR_NO_FILE at the end (or FR_DENIED when it cannot grow).
FRESULT dir_next(DIR* dp, bool stretch);
// Reads the next valid object of the directory (a file, folder, or with vol
// the volume label), assembling its long name into dp->lfn.
FRESULT dir_read(DIR* dp, bool vol);
// Finds the object named in dp->fn / dp->lfn in the directory.
FRESULT dir_find(DIR* dp);
// Adds the object named in dp to its directory; dp ends on the 8.3 entry.
FRESULT dir_register(DIR* dp);
// Marks the current object's entries (long-name entries too) free.
FRESULT dir_remove(DIR* dp);
// Fills fno from the entry dp is on and the long name read with it.
void get_fileinfo(DIR* dp, FILINFO* fno);
// Walks the path from the root. On FR_OK dp is on the object, or dp->sect
// holds the root itself when the path names no object (dp->fn[0] == 0).
// A directory whose first cluster is avoid ends the walk with FR_INVALID_NAME
// (used to keep a folder from being moved into itself).
FRESULT follow_path(DIR* dp, const TCHAR* path, DWORD avoid = 0);
// Finds the volume of path (checked for writing with wmode) and walks to the
// object it names, as follow_path; lbuf (_MAX_LFN + 1 characters) holds the
// long name meanwhile and stays in dp->lfn.
FRESULT find_object(DIR* dp, const TCHAR* path, bool wmode, WCHAR* lbuf);

}  // namespace ff_core

#endif
