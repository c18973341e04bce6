// Seed cards for the fuzz target, made with the module itself.
#include <cstring>
#include <string>

#include "fat_fuzz.h"
#include "ff.h"
#include "fuzz_target.h"
#include "ram_disk.h"

namespace {

// The content is the seed plus seven per byte, modulo 256: seed 1 gives 1, 8, 15. A file that
// cannot be opened is left out, and the card is still captured.
void put(const char* path, size_t size, uint8_t seed) {
  FIL f;
  if (f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return;
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; i++) d[i] = (uint8_t)(seed + i * 7);
  UINT bw;
  f_write(&f, d.data(), (UINT)size, &bw);
  f_close(&f);
}

struct SeedCard {
  uint32_t sectors;
  uint32_t ss;
  BYTE sfd;
  UINT au;
};

}  // namespace

std::vector<std::vector<uint8_t>> qor_fuzz_seeds() {
  using namespace fatfuzz;
  const SeedCard cards[] = {
      {2048, 512, 1, 0},   // FAT12, no partition
      {8192, 512, 0, 1},   // FAT16, partitioned
      {66200, 512, 1, 1},  // FAT32, smallest cluster count
      {2048, 4096, 0, 0},  // 4096-byte sectors
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const SeedCard& c : cards) {
    ramdisk::reset(0, c.ss, c.sectors);
    FATFS fs{};
    // Option 0 only registers the work area, which f_mkfs needs; option 1 below mounts the fresh
    // volume at once, so a card that fails either step adds no seeds.
    f_mount(&fs, "0:", 0);
    if (f_mkfs("0:", c.sfd, c.au) != FR_OK || f_mount(&fs, "0:", 1) != FR_OK) continue;
    f_mkdir("/800480");
    put("/800480/1.bmp", 3000, 1);
    put("/README.TXT", 20, 2);
    put("/a rather long file name to need two entries.txt", 700, 3);
    f_mkdir("/\xCD\xBC\xC6\xAC");
    put("/\xCD\xBC\xC6\xAC/\xD6\xD0\xCE\xC4.bmp", 1500, 4);
    f_mkdir("/\xCD\xBC\xC6\xAC/deeper");
    put("/\xCD\xBC\xC6\xAC/deeper/x.bin", 5000, 5);
    f_mount(nullptr, "0:", 0);
    seeds.push_back(capture_drive(0));
    seeds.push_back(capture_drive(c.ss == 4096 ? kFlagBigSectors | kFlagWrite : kFlagWrite));
    // Byte 0 holds the flags. The read-only seed, second from the end, was captured with 0 and
    // gets its sector-size flag here; 512-byte cards keep 0.
    if (c.ss == 4096) seeds[seeds.size() - 2][0] = kFlagBigSectors;
  }
  return seeds;
}
