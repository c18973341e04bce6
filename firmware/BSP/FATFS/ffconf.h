// Build configuration of the FAT module for this board.
// Setting names follow the FAT module's usual configuration header so that
// code written against that API recognises them.
#ifndef QOR_FFCONF_H
#define QOR_FFCONF_H

#define _FFCONF 64180  // configuration revision this header matches

// Function set
#define _FS_READONLY 0  // write functions present
#define _FS_MINIMIZE 0  // all basic functions present
#define _USE_STRFUNC 1  // f_gets, f_putc, f_puts, f_printf; no line-end conversion
#define _USE_FIND 0
#define _USE_MKFS 1  // f_mkfs present (card formatting at start-up)
#define _USE_FASTSEEK 0
#define _USE_LABEL 0
#define _USE_FORWARD 0

// Names and code page
#define _CODE_PAGE 936  // names in the API and 8.3 names on the card are GBK
#define _USE_LFN 2      // long names; the 512-byte working buffer is on the call's stack
#define _MAX_LFN 255    // longest long name in UTF-16 units
#define _LFN_UNICODE 0  // API strings are GBK bytes
#define _STRF_ENCODE 3  // unused with _LFN_UNICODE 0
#define _FS_RPATH 0     // no current directory: every path is absolute

// Drives and volumes
#define _VOLUMES 2          // "0:" SD card, "1:" SPI flash (no device)
#define _STR_VOLUME_ID 0    // volumes are named by number only
#define _MULTI_PARTITION 0  // one volume per drive: sector 0 or the partition table
#define _MIN_SS 512
#define _MAX_SS 4096  // sector size comes from GET_SECTOR_SIZE
#define _USE_TRIM 0
#define _FS_NOFSINFO 0  // trust the FAT32 FSINFO free-cluster hint

// System
#define _FS_TINY 0       // each open file has its own sector buffer
#define _FS_NORTC 0      // time stamps come from get_fattime
#define _FS_LOCK 0       // no file sharing control
#define _FS_REENTRANT 0  // main flow only, no locking
#define _WORD_ACCESS 0   // on-disk words are accessed byte by byte

#endif
