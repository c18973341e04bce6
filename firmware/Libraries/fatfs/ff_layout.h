// On-disk layout of FAT volumes and the little-endian field access the FAT
// module's source files share. Internal to the module.
#ifndef QOR_FF_LAYOUT_H
#define QOR_FF_LAYOUT_H

#include "diskio.h"
#include "ff.h"

namespace ff_layout {

// Boot sector and BIOS parameter block
constexpr UINT BS_jmpBoot = 0;
constexpr UINT BS_OEMName = 3;
constexpr UINT BPB_BytsPerSec = 11;
constexpr UINT BPB_SecPerClus = 13;
constexpr UINT BPB_RsvdSecCnt = 14;
constexpr UINT BPB_NumFATs = 16;
constexpr UINT BPB_RootEntCnt = 17;
constexpr UINT BPB_TotSec16 = 19;
constexpr UINT BPB_Media = 21;
constexpr UINT BPB_FATSz16 = 22;
constexpr UINT BPB_SecPerTrk = 24;
constexpr UINT BPB_NumHeads = 26;
constexpr UINT BPB_HiddSec = 28;
constexpr UINT BPB_TotSec32 = 32;
constexpr UINT BS_DrvNum = 36;
constexpr UINT BS_BootSig = 38;
constexpr UINT BS_VolID = 39;
constexpr UINT BS_VolLab = 43;
constexpr UINT BS_FilSysType = 54;
constexpr UINT BPB_FATSz32 = 36;
constexpr UINT BPB_ExtFlags = 40;
constexpr UINT BPB_FSVer = 42;
constexpr UINT BPB_RootClus = 44;
constexpr UINT BPB_FSInfo = 48;
constexpr UINT BPB_BkBootSec = 50;
constexpr UINT BS_DrvNum32 = 64;
constexpr UINT BS_BootSig32 = 66;
constexpr UINT BS_VolID32 = 67;
constexpr UINT BS_VolLab32 = 71;
constexpr UINT BS_FilSysType32 = 82;
constexpr UINT BS_55AA = 510;
constexpr WORD kBootSignature = 0xAA55;

// Master boot record
constexpr UINT MBR_Table = 446;
constexpr UINT SZ_PTE = 16;
constexpr UINT PTE_Boot = 0;
constexpr UINT PTE_StHead = 1;
constexpr UINT PTE_StSec = 2;
constexpr UINT PTE_StCyl = 3;
constexpr UINT PTE_System = 4;
constexpr UINT PTE_EdHead = 5;
constexpr UINT PTE_EdSec = 6;
constexpr UINT PTE_EdCyl = 7;
constexpr UINT PTE_StLba = 8;
constexpr UINT PTE_SizLba = 12;
constexpr UINT kPartitions = 4;

// FAT32 FSINFO sector
constexpr UINT FSI_LeadSig = 0;
constexpr UINT FSI_StrucSig = 484;
constexpr UINT FSI_Free_Count = 488;
constexpr UINT FSI_Nxt_Free = 492;
constexpr UINT FSI_TrailSig = 508;
constexpr DWORD kFsiLeadSig = 0x41615252;   // "RRaA"
constexpr DWORD kFsiStrucSig = 0x61417272;  // "rrAa"
constexpr DWORD kFsiTrailSig = 0xAA550000;

// Directory entry
constexpr UINT SZ_DIRE = 32;
constexpr UINT DIR_Name = 0;
constexpr UINT DIR_Attr = 11;
constexpr UINT DIR_NTres = 12;
constexpr UINT DIR_CrtTimeTenth = 13;
constexpr UINT DIR_CrtTime = 14;
constexpr UINT DIR_CrtDate = 16;
constexpr UINT DIR_LstAccDate = 18;
constexpr UINT DIR_FstClusHI = 20;
constexpr UINT DIR_WrtTime = 22;
constexpr UINT DIR_WrtDate = 24;
constexpr UINT DIR_FstClusLO = 26;
constexpr UINT DIR_FileSize = 28;
// Long-name entry
constexpr UINT LDIR_Ord = 0;
constexpr UINT LDIR_Attr = 11;
constexpr UINT LDIR_Type = 12;
constexpr UINT LDIR_Chksum = 13;
constexpr UINT LDIR_FstClusLO = 26;
constexpr UINT kSfnLen = 11;  // 8.3 name: 8 body and 3 extension bytes
constexpr UINT kSfnBody = 8;
constexpr BYTE LLEF = 0x40;        // last (first stored) long-name entry
constexpr BYTE kOrdMask = 0x3F;    // order number bits of LDIR_Ord
constexpr WCHAR kLfnPad = 0xFFFF;  // fills a long-name entry after the terminator
constexpr BYTE kDeleted = 0xE5;    // first name byte of a free entry
constexpr BYTE kE5Escape = 0x05;   // stored for a leading name byte 0xE5
constexpr UINT kLfnCharsPerEntry = 13;
constexpr UINT kMaxLfnEntries = 20;  // 20 x 13 >= 255 characters
// Positions of the 13 UTF-16 characters in a long-name entry
inline constexpr BYTE kLfnOffsets[kLfnCharsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Cluster count limits that decide the FAT type
constexpr DWORD MIN_FAT16 = 4086;
constexpr DWORD MIN_FAT32 = 65526;
constexpr DWORD kMaxFat32Clusters = 0x0FFFFFF5;
constexpr DWORD kMaxDirEntries = 0x10000;  // a directory holds at most 65536 entries

// Checksum of an 8.3 name that its long-name entries carry.
inline BYTE sum_sfn(const BYTE* dir) {
  BYTE sum = 0;
  for (UINT n = 0; n < kSfnLen; n++) sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + dir[n]);
  return sum;
}

inline WORD ld_word(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD ld_dword(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
inline void st_word(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void st_dword(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

}  // namespace ff_layout

#endif
