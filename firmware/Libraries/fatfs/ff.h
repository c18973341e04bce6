// FAT12/16/32 file system module with long names (GBK API names).
// API and result codes are those of the widely used FatFs module (revision
// ID 64180), so callers written for that API use this one unchanged.
// Not reentrant: call from the main flow only.
#ifndef QOR_FF_H
#define QOR_FF_H

#include "ffconf.h"
#include "integer.h"

#define _FATFS 64180

#if _FFCONF != _FATFS
#error "ffconf.h does not match this FAT module"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char TCHAR;
#define _T(x) x
#define _TEXT(x) x

// Volume work area (one per registered volume).
typedef struct {
  BYTE fs_type;       // 0: not mounted, else FS_FAT12/16/32
  BYTE drv;           // physical drive
  BYTE csize;         // sectors per cluster
  BYTE n_fats;        // FAT copies
  BYTE wflag;         // win[] holds unwritten changes
  BYTE fsi_flag;      // FSINFO needs writing back
  WORD id;            // mount id, checked by file and directory objects
  WORD n_rootdir;     // root entries (FAT12/16)
  WORD ssize;         // bytes per sector
  DWORD last_clust;   // last allocated cluster (allocation hint)
  DWORD free_clust;   // free clusters, 0xFFFFFFFF when unknown
  DWORD n_fatent;     // clusters + 2
  DWORD fsize;        // sectors per FAT
  DWORD volbase;      // volume start sector
  DWORD fatbase;      // first FAT sector
  DWORD dirbase;      // root directory sector (FAT12/16) or cluster (FAT32)
  DWORD database;     // first data sector
  DWORD winsect;      // sector held in win[]
  BYTE win[_MAX_SS];  // sector window for FAT and directory access
} FATFS;

// Open file. Besides the usual fields it remembers one run of contiguous
// clusters, so seeks anywhere inside a run already walked (for example
// reading a picture from its end towards its start) need no FAT walk.
typedef struct {
  FATFS* fs;          // owning volume
  WORD id;            // mount id of fs at open time
  BYTE flag;          // mode and state bits
  BYTE err;           // sticky error that aborted the file
  DWORD fptr;         // read/write position
  DWORD fsize;        // file size
  DWORD sclust;       // first cluster, 0 for an empty file
  DWORD clust;        // first cluster of the remembered run (0: none)
  DWORD dsect;        // sector held in buf (0: none)
  DWORD dir_sect;     // sector of the directory entry
  UINT dir_ofs;       // offset of the entry in that sector
  DWORD run_idx;      // file cluster index of the run's first cluster
  DWORD run_end;      // file cluster index of the run's last known cluster
  BYTE buf[_MAX_SS];  // file data sector buffer
} FIL;

// Open directory.
typedef struct {
  FATFS* fs;
  WORD id;
  WORD index;    // current entry index
  DWORD sclust;  // first cluster (0: static root of FAT12/16)
  DWORD clust;   // current cluster
  DWORD sect;    // current sector (0: end of directory)
  BYTE fn[12];   // 8.3 name of the search plus NS_* flags
  WCHAR* lfn;    // long-name buffer of the running call (null outside calls)
  WORD lfn_idx;  // index of the current entry's first long-name entry, 0xFFFF if none
} DIR;

// File information from f_stat and f_readdir.
typedef struct {
  DWORD fsize;      // size in bytes
  WORD fdate;       // modification date
  WORD ftime;       // modification time
  BYTE fattrib;     // AM_* attributes
  TCHAR fname[13];  // 8.3 name, "NAME.EXT"
  TCHAR* lfname;    // caller's buffer for the long name (GBK), or null
  UINT lfsize;      // size of lfname in bytes
} FILINFO;

typedef enum {
  FR_OK = 0,
  FR_DISK_ERR,             // 1: a disk_* call failed
  FR_INT_ERR,              // 2: inconsistent volume or internal fault
  FR_NOT_READY,            // 3: drive not ready
  FR_NO_FILE,              // 4
  FR_NO_PATH,              // 5
  FR_INVALID_NAME,         // 6
  FR_DENIED,               // 7: access denied or directory/volume full
  FR_EXIST,                // 8
  FR_INVALID_OBJECT,       // 9
  FR_WRITE_PROTECTED,      // 10
  FR_INVALID_DRIVE,        // 11
  FR_NOT_ENABLED,          // 12: no work area registered
  FR_NO_FILESYSTEM,        // 13
  FR_MKFS_ABORTED,         // 14
  FR_TIMEOUT,              // 15
  FR_LOCKED,               // 16
  FR_NOT_ENOUGH_CORE,      // 17
  FR_TOO_MANY_OPEN_FILES,  // 18
  FR_INVALID_PARAMETER     // 19
} FRESULT;

// Register (fs) or unregister (null) the work area of a volume; opt 1 mounts at once.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
// Moves the position; beyond the end of a writable file the file grows (zero filled).
FRESULT f_lseek(FIL* fp, DWORD ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
// Extension: writes the volume's pending FAT, directory and FSINFO changes,
// for a caller that stops after a failed call (which may leave them in the window).
FRESULT f_syncvol(const TCHAR* path);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
// Next entry; fno->fname[0] == 0 at the end; fno null rewinds.
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
// Formats the drive: sfd 0 puts a partition table in front, 1 formats the whole
// drive as one volume; au is the cluster size in sectors (1..128) or bytes, 0 = auto.
FRESULT f_mkfs(const TCHAR* path, BYTE sfd, UINT au);

int f_putc(TCHAR c, FIL* fp);
int f_puts(const TCHAR* str, FIL* fp);
int f_printf(FIL* fp, const TCHAR* fmt, ...);
TCHAR* f_gets(TCHAR* buff, int len, FIL* fp);

#define f_eof(fp) ((int)((fp)->fptr == (fp)->fsize))
#define f_error(fp) ((fp)->err)
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->fsize)

#ifndef EOF
#define EOF (-1)
#endif

// Code page 936 conversion: dir 0 Unicode to GBK, 1 GBK to Unicode; 0 when unmapped.
WCHAR ff_convert(WCHAR chr, UINT dir);
// Upper case of a UTF-16 character, for case-insensitive long names.
WCHAR ff_wtoupper(WCHAR chr);

// Time stamp source (provided with the disk I/O functions).
DWORD get_fattime(void);

// File access modes
#define FA_READ 0x01
#define FA_OPEN_EXISTING 0x00
#define FA_WRITE 0x02
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA__WRITTEN 0x20
#define FA__DIRTY 0x40

// File system types
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3

// Attribute bits
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_VOL 0x08
#define AM_LFN 0x0F
#define AM_DIR 0x10
#define AM_ARC 0x20
#define AM_MASK 0x3F

#ifdef __cplusplus
}
#endif

#endif
