/*
 * Serves the FAT module's disk calls from two drives held in memory, which tests set up and
 * inspect through the ramdisk functions. Both sides work on the same g_drives entries, so a poked
 * byte shows up in the next disk_read and a disk_write in the next peek. A drive answers as not
 * initialised until reset or load_image makes it present. Only sectors that were written take up
 * memory; the read paths supply zeros for the others.
 */
#include "ram_disk.h"

#include <cstring>

#include "disk_geometry.h"
#include "diskio.h"

namespace ramdisk {
namespace {
// Indexed by the drive number. The disk functions check that number, but the ramdisk helpers use n
// directly, so it must be 0 or 1.
Drive g_drives[2];

// Looking up a missing sector inserts an empty vector, which is then filled out to a full sector
// of zeros, so changing one byte leaves defined bytes around it.
std::vector<uint8_t>& sector(Drive& d, uint32_t s) {
  auto& v = d.sectors[s];
  if (v.empty()) v.assign(d.sector_size, 0);
  return v;
}
}  // namespace

Drive& drive(int n) { return g_drives[n]; }

void reset(int n, uint32_t sector_size, uint32_t sector_count) {
  // Replacing the whole Drive also clears stored sectors, counters, the read log, injected faults
  // and write protection, so set those after this call.
  g_drives[n] = Drive{};
  g_drives[n].present = true;
  g_drives[n].sector_size = sector_size;
  g_drives[n].sector_count = sector_count;
}

std::vector<uint8_t> image(int n) {
  Drive& d = g_drives[n];
  std::vector<uint8_t> out(static_cast<size_t>(d.sector_count) * d.sector_size, 0);
  // Relies on each stored sector number being below sector_count and each vector holding a full
  // sector.
  for (auto& [s, v] : d.sectors)
    std::memcpy(out.data() + static_cast<size_t>(s) * d.sector_size, v.data(), d.sector_size);
  return out;
}

void load_image(int n, const std::vector<uint8_t>& bytes, uint32_t sector_size) {
  // The division drops a trailing partial sector: 1300 bytes at 512 give 2 sectors, and the last
  // 276 bytes are ignored.
  reset(n, sector_size, static_cast<uint32_t>(bytes.size() / sector_size));
  Drive& d = g_drives[n];
  for (uint32_t s = 0; s < d.sector_count; s++) {
    const uint8_t* p = bytes.data() + static_cast<size_t>(s) * sector_size;
    bool zero = true;
    for (uint32_t i = 0; i < sector_size && zero; i++) zero = p[i] == 0;
    // Zero sectors stay out of the map, which keeps a mostly empty image small and reads back the
    // same.
    if (!zero) d.sectors[s].assign(p, p + sector_size);
  }
}

uint8_t peek(int n, uint64_t offset) {
  Drive& d = g_drives[n];
  // Uses find so that looking at a byte does not create its sector. With 512-byte sectors, offset
  // 1030 is byte 6 of sector 2.
  auto it = d.sectors.find(static_cast<uint32_t>(offset / d.sector_size));
  return it == d.sectors.end() ? 0 : it->second[offset % d.sector_size];
}

void poke(int n, uint64_t offset, uint8_t value) {
  Drive& d = g_drives[n];
  sector(d, static_cast<uint32_t>(offset / d.sector_size))[offset % d.sector_size] = value;
}

// Stores the low byte first, whatever the host's byte order. Each byte finds its own sector, so a
// value at offset 511 may straddle sectors 0 and 1.
void poke16(int n, uint64_t o, uint16_t v) {
  poke(n, o, static_cast<uint8_t>(v));
  poke(n, o + 1, static_cast<uint8_t>(v >> 8));
}

void poke32(int n, uint64_t o, uint32_t v) {
  poke16(n, o, static_cast<uint16_t>(v));
  poke16(n, o + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t peek16(int n, uint64_t o) { return static_cast<uint16_t>(peek(n, o) | (peek(n, o + 1) << 8)); }
uint32_t peek32(int n, uint64_t o) { return peek16(n, o) | (static_cast<uint32_t>(peek16(n, o + 2)) << 16); }

}  // namespace ramdisk

using ramdisk::g_drives;

extern "C" {

DSTATUS disk_status(BYTE pdrv) {
  if (pdrv > 1 || !g_drives[pdrv].present) return STA_NOINIT;
  return g_drives[pdrv].write_protected ? STA_PROTECT : 0;
}

DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DRESULT disk_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count) {
  if (pdrv > 1 || !g_drives[pdrv].present || count == 0) return RES_PARERR;
  ramdisk::Drive& d = g_drives[pdrv];
  // Adding in 64 bits keeps a start sector near the 32-bit limit from wrapping round to a small
  // number and passing the check.
  if (static_cast<uint64_t>(sector) + count > d.sector_count) return RES_PARERR;
  // One bad sector fails the whole request before anything is copied or counted: with sector 5
  // chosen, reading 4 from sector 3 fails, reading 2 does not.
  if (d.fail_read_sector >= sector && d.fail_read_sector < static_cast<int64_t>(sector) + count) return RES_ERROR;
  if (d.reads_before_failure >= 0) {
    // A request larger than the remaining budget fails and uses none of it: with 5 left, a read of
    // 4 leaves 1, a read of 2 then fails, and a read of 1 still succeeds.
    if (d.reads_before_failure < static_cast<int64_t>(count)) return RES_ERROR;
    d.reads_before_failure -= count;
  }
  d.count.read_calls++;
  d.count.sectors_read += count;
  if (d.log_reads) d.read_log.push_back(sector);
  for (UINT i = 0; i < count; i++) {
    auto it = d.sectors.find(sector + i);
    if (it == d.sectors.end()) {
      std::memset(buff + static_cast<size_t>(i) * d.sector_size, 0, d.sector_size);
    } else {
      std::memcpy(buff + static_cast<size_t>(i) * d.sector_size, it->second.data(), d.sector_size);
    }
  }
  return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count) {
  if (pdrv > 1 || !g_drives[pdrv].present || count == 0) return RES_PARERR;
  ramdisk::Drive& d = g_drives[pdrv];
  // Tested before the range, so a protected drive reports RES_WRPRT even for sectors past its end.
  if (d.write_protected) return RES_WRPRT;
  if (static_cast<uint64_t>(sector) + count > d.sector_count) return RES_PARERR;
  if (d.fail_write_sector >= sector && d.fail_write_sector < static_cast<int64_t>(sector) + count) return RES_ERROR;
  d.count.write_calls++;
  d.count.sectors_written += count;
  for (UINT i = 0; i < count; i++) {
    auto& v = d.sectors[sector + i];
    v.assign(buff + static_cast<size_t>(i) * d.sector_size, buff + static_cast<size_t>(i + 1) * d.sector_size);
  }
  return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv > 1 || !g_drives[pdrv].present) return RES_PARERR;
  const ramdisk::Drive& d = g_drives[pdrv];
  // The sector size is passed on as a WORD, so it must fit in 16 bits.
  return answer_geometry_ioctl(cmd, buff, {d.sector_count, static_cast<WORD>(d.sector_size), d.block_size});
}

// A constant time gives the same file operations the same timestamps on every run.
DWORD get_fattime(void) { return 0x46210000; }

// A RAM disk is never swapped and always comes up.
void disk_recheck(BYTE) {}
DISK_FAILURE disk_init_failure(BYTE) { return DISK_FAIL_NONE; }

}  // extern "C"
