// The sparse card form of the FAT fuzz inputs, both ways.
#include <algorithm>
#include <cstring>

#include "fat_fuzz.h"
#include "ram_disk.h"

namespace {

// The top byte is widened before its shift, since a value of 0x80 or more moved up 24 bits would
// not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

}  // namespace

namespace fatfuzz {

uint8_t load_drive(const uint8_t* data, size_t size) {
  const uint8_t flags = size ? data[0] : 0;
  const uint32_t ss = (flags & kFlagBigSectors) ? 4096 : 512;
  uint32_t count = size >= 5 ? le32(data + 1) : 0;
  if (count == 0) count = 1;
  if (count > kMaxSectors) count = kMaxSectors;
  ramdisk::reset(0, ss, count);
  ramdisk::Drive& d = ramdisk::drive(0);
  // Records start at 5, 521, 1037 with 512-byte sectors. A trailing record needs at least one data
  // byte to count.
  for (size_t at = 5; at + 4 < size; at += 4 + ss) {
    const uint32_t sector = le32(data + at);
    const size_t n = std::min<size_t>(ss, size - at - 4);
    if (sector >= count) continue;
    auto& v = d.sectors[sector];
    // Zeroing the whole sector first pads a cut-off last record, and lets a repeated sector number
    // replace the earlier data entirely.
    v.assign(ss, 0);
    std::memcpy(v.data(), data + at + 4, n);
  }
  return flags;
}

// Bit 0 of the flags must match the drive's sector size, or load_drive will step through the
// records at the wrong stride.
std::vector<uint8_t> capture_drive(uint8_t flags) {
  ramdisk::Drive& d = ramdisk::drive(0);
  std::vector<uint8_t> out = {flags, (uint8_t)d.sector_count, (uint8_t)(d.sector_count >> 8),
                              (uint8_t)(d.sector_count >> 16), (uint8_t)(d.sector_count >> 24)};
  for (auto& [s, v] : d.sectors) {
    bool zero = true;
    for (uint8_t b : v) zero = zero && !b;
    if (zero) continue;
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(s >> (8 * i)));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

}  // namespace fatfuzz
