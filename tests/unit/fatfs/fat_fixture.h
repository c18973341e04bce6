// Shared helpers of the FAT module tests: a formatted RAM disk and small
// file and directory shortcuts that report through gtest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ff.h"
#include "ram_disk.h"

namespace fattest {

constexpr uint32_t kMiB = 1024 * 1024;

// Deterministic test bytes: a position-dependent pattern, so misplaced data shows.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  // Repeatable for the same n and seed. Bits 16 to 23 of the generator are used because the low
  // bits of such a generator repeat after short cycles.
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Resets drive 0 to bytes/sector_size sectors, formats it and mounts it.
inline FRESULT format_and_mount(FATFS* fs, uint64_t bytes, uint32_t sector_size = 512, BYTE sfd = 0, UINT au = 0) {
  // The division drops a partial last sector. The reset also discards old contents, counters and
  // injected faults.
  ramdisk::reset(0, sector_size, static_cast<uint32_t>(bytes / sector_size));
  // Option 0 only registers the work area, which f_mkfs needs. The last call uses option 1 to
  // mount at once, so a bad format shows up here and not at the first file access.
  FRESULT r = f_mount(fs, "0:", 0);
  if (r != FR_OK) return r;
  r = f_mkfs("0:", sfd, au);
  if (r != FR_OK) return r;
  return f_mount(fs, "0:", 1);
}

inline FRESULT write_file(const std::string& path, const std::vector<uint8_t>& data,
                          BYTE mode = FA_WRITE | FA_CREATE_ALWAYS) {
  FIL f;
  FRESULT r = f_open(&f, path.c_str(), mode);
  if (r != FR_OK) return r;
  UINT bw = 0;
  r = f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw);
  // A full volume makes f_write succeed with a short count, which is turned into an error here.
  // The file is closed either way, and a write error takes precedence over a close error.
  if (r == FR_OK && bw != data.size()) r = FR_DENIED;
  FRESULT rc = f_close(&f);
  return r != FR_OK ? r : rc;
}

// Replaces *out with the file's contents. After a read error it holds the chunks read before it,
// and after a failed open it is untouched. chunk must be above zero, or the loop's end condition
// can't be met.
inline FRESULT read_file(const std::string& path, std::vector<uint8_t>* out, UINT chunk = 4096) {
  FIL f;
  FRESULT r = f_open(&f, path.c_str(), FA_READ);
  if (r != FR_OK) return r;
  out->clear();
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    UINT br = 0;
    r = f_read(&f, buf.data(), chunk, &br);
    if (r != FR_OK) break;
    out->insert(out->end(), buf.begin(), buf.begin() + br);
    // A short chunk means the end of the file. A file of 8192 bytes read in 4096s therefore takes
    // a third read that returns nothing.
    if (br < chunk) break;
  }
  f_close(&f);
  return r;
}

struct Entry {
  std::string sfn;
  std::string lfn;
  BYTE attr;
  DWORD size;
};

inline FRESULT list_dir(const std::string& path, std::vector<Entry>* out) {
  DIR d;
  FRESULT r = f_opendir(&d, path.c_str());
  if (r != FR_OK) return r;
  out->clear();
  char lfn[512];
  // The guard ends a listing that never reaches its end mark. It lies above the 65536 entries a
  // folder may hold, so a cut at that limit stays visible to the caller.
  for (int guard = 0; guard < 70000; guard++) {
    FILINFO fi;
    // Each new FILINFO must be given the name buffer before the call. Entry copies the text, so
    // the buffer can be reused.
    fi.lfname = lfn;
    fi.lfsize = sizeof lfn;
    r = f_readdir(&d, &fi);
    if (r != FR_OK || !fi.fname[0]) break;
    out->push_back({fi.fname, fi.lfname, fi.fattrib, fi.fsize});
  }
  f_closedir(&d);
  return r;
}

inline DWORD free_clusters() {
  DWORD n = 0;
  FATFS* fs = nullptr;
  EXPECT_EQ(f_getfree("0:", &n, &fs), FR_OK);
  return n;
}

// Formatted, mounted volume for each test.
class FatTest : public ::testing::Test {
 protected:
  // The FAT module keeps a pointer to this object while the volume is registered, so TearDown
  // unregisters it before the fixture goes away.
  FATFS fs_{};
  void format(uint64_t bytes, uint32_t ss = 512, BYTE sfd = 0, UINT au = 0) {
    // A failed assertion leaves only this helper, and the calling test carries on.
    ASSERT_EQ(format_and_mount(&fs_, bytes, ss, sfd, au), FR_OK);
  }
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

}  // namespace fattest
