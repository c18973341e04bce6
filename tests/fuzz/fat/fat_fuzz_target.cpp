/*
 * Mounts an input as a FAT volume and makes FatFs read the directories and files it finds there.
 * The walk descends the tree and passes files on to be read at many offsets. Read results are not
 * checked, so trouble shows as a crash, a hang or a sanitizer report. With the write flag set, the
 * volume is also changed and walked again. The file budget spans both walks and restarts with each
 * input.
 */
#include "fat_fuzz.h"
#include "fuzz_target.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ff.h"
#include "ram_disk.h"

namespace {

// A damaged directory can lead back to itself, so depth and entry count both need a bound.
constexpr int kMaxDepth = 3;
constexpr int kMaxEntries = 64;
constexpr int kMaxFiles = 24;
constexpr UINT kRow = 777;

int g_files = 0;

void exercise_file(const std::string& path) {
  if (++g_files > kMaxFiles) return;
  FILINFO fi{};
  char lfn[256];
  fi.lfname = lfn;
  fi.lfsize = sizeof lfn;
  f_stat(path.c_str(), &fi);
  FIL f;
  if (f_open(&f, path.c_str(), FA_READ) != FR_OK) return;
  static uint8_t buf[3 * kRow];
  UINT br;
  f_read(&f, buf, sizeof buf, &br);
  const DWORD size = f_size(&f);
  // Rows from the end towards the start, as the picture viewer reads.
  for (int row = 1; row <= 6; row++) {
    // Clamped at 0 because DWORD would wrap: a 3000-byte file is read at 2223, 1446 and 669, then
    // at 0 from row 4 on.
    const DWORD at = size > (DWORD)row * kRow ? size - (DWORD)row * kRow : 0;
    f_lseek(&f, at);
    f_read(&f, buf, kRow, &br);
  }
  f_lseek(&f, size / 2);
  f_read(&f, buf, sizeof buf, &br);
  f_lseek(&f, 0xFFFFFFFFu);
  f_read(&f, buf, 1, &br);
  char line[64];
  f_lseek(&f, 0);
  f_gets(line, sizeof line, &f);
  f_close(&f);
}

void walk(const std::string& dir, int depth) {
  DIR d;
  if (f_opendir(&d, dir.c_str()) != FR_OK) return;
  char lfn[512];
  for (int n = 0; n < kMaxEntries; n++) {
    FILINFO fi{};
    fi.lfname = lfn;
    fi.lfsize = sizeof lfn;
    if (f_readdir(&d, &fi) != FR_OK || !fi.fname[0]) break;
    const std::string name = lfn[0] ? lfn : fi.fname;
    const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
    if (fi.fattrib & AM_DIR) {
      if (depth < kMaxDepth) walk(path, depth + 1);
    } else {
      exercise_file(path);
    }
  }
  f_closedir(&d);
}

void write_some() {
  f_mkdir("/fz");
  FIL f;
  if (f_open(&f, "/fz/a long file name.bin", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
    static uint8_t data[5000];
    for (size_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)i;
    UINT bw;
    f_write(&f, data, sizeof data, &bw);
    // Seeking past the end in write mode grows the file from 5000 to 9000 bytes; the print adds 4,
    // and the truncation cuts it to 100.
    f_lseek(&f, 9000);
    f_printf(&f, "%d %s", 42, "x");
    f_lseek(&f, 100);
    f_truncate(&f);
    f_close(&f);
  }
  // The move empties /fz, which f_unlink needs before it can remove the directory.
  f_rename("/fz/a long file name.bin", "/moved \xD6\xD0.bin");
  f_unlink("/moved \xD6\xD0.bin");
  f_unlink("/fz");
  DWORD nclst;
  FATFS* fs;
  f_getfree("0:", &nclst, &fs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t flags = fatfuzz::load_drive(data, size);
  FATFS fs{};
  g_files = 0;
  if (f_mount(&fs, "0:", 1) == FR_OK) {
    walk("/", 0);
    exercise_file("/800480/1.bmp\n");
    DWORD nclst;
    FATFS* pfs;
    f_getfree("", &nclst, &pfs);
    if (flags & fatfuzz::kFlagWrite) {
      write_some();
      walk("/", 0);
    }
  }
  // FatFs keeps a pointer to fs, so it must be unregistered before fs goes out of scope.
  f_mount(nullptr, "0:", 0);
  return 0;
}
