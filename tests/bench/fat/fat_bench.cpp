// Sectors read per 800x480x24-bit picture (the viewer's 480 seeks and
// 2400-byte reads from the last row to the first) against the 2250 sectors
// the pixels fill, split into data, FAT and directory sectors; and FAT
// read/write throughput on a RAM disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "ff.h"
#include "ram_disk.h"

namespace {

constexpr UINT kWidth = 800, kHeight = 480, kRow = kWidth * 3;
// Rows are not sector-aligned: the last one starts at byte 1149654, 214 bytes into a 512-byte
// sector, and so touches six sectors for its 2400 bytes.
constexpr DWORD kPixelOffset = 54;
constexpr DWORD kPictureBytes = kPixelOffset + kRow * kHeight;
constexpr double kPixelSectors = (double)kRow * kHeight / 512;  // 2250 of 512 bytes
constexpr uint64_t kCardBytes = 64ull << 20;
constexpr DWORD kStreamBytes = 8u << 20;

// FatFs keeps a pointer to this object while drive 0 is mounted, so it must outlive every call on
// the volume.
FATFS g_fs;

// Formats drive 0 and writes the picture in `fragments` pieces, each piece
// followed by a cluster of another file so that the chain breaks there.
void make_card(int fragments, uint32_t ss) {
  ramdisk::reset(0, ss, (uint32_t)(kCardBytes / ss));
  // f_mkfs needs a registered volume, so the deferred mount comes first; the mount with 1 then
  // reads the new volume and fills in the csize used below.
  f_mount(&g_fs, "0:", 0);
  f_mkfs("0:", 0, 0);
  f_mount(&g_fs, "0:", 1);
  f_mkdir("800480");
  std::vector<uint8_t> pic(kPictureBytes);
  for (size_t i = 0; i < pic.size(); i++) pic[i] = (uint8_t)(i * 13);
  FIL a, b;
  f_open(&a, "800480/1.bmp", FA_WRITE | FA_CREATE_ALWAYS);
  f_open(&b, "filler.bin", FA_WRITE | FA_CREATE_ALWAYS);
  const DWORD cluster = (DWORD)g_fs.csize * g_fs.ssize;
  // Rounded up to whole clusters, or the next piece would continue inside the last cluster. This
  // can give fewer pieces than asked: with 4096-byte clusters, 64 fragments make 18000 bytes,
  // rounded to 20480, and 57 pieces.
  const DWORD piece = (kPictureBytes / fragments + cluster - 1) / cluster * cluster;
  std::vector<uint8_t> gap(cluster);
  UINT bw;
  for (DWORD at = 0; at < kPictureBytes; at += piece) {
    f_write(&a, pic.data() + at, std::min(piece, kPictureBytes - at), &bw);
    f_sync(&a);
    // Takes the next free cluster, so the picture's next piece cannot follow on directly.
    f_write(&b, gap.data(), cluster, &bw);
    f_sync(&b);
  }
  f_close(&a);
  f_close(&b);
}

void BM_PictureBottomUp(benchmark::State& state) {
  const int fragments = (int)state.range(0);
  const uint32_t ss = (uint32_t)state.range(1);
  make_card(fragments, ss);
  std::vector<uint8_t> row(kRow);
  uint64_t pictures = 0, data = 0, fat = 0, other = 0;  // counts of the last picture
  for ([[maybe_unused]] auto _ : state) {
    f_mount(&g_fs, "0:", 1);  // cold: nothing cached from the last picture
    ramdisk::Drive& d = ramdisk::drive(0);
    // Cleared after the mount, so that the reads of mounting stay out of the counts.
    d.count = {};
    d.read_log.clear();
    d.log_reads = true;
    FIL f;
    // FatFs ends a path at any control character, so the newline is not part of the name.
    f_open(&f, "/800480/1.bmp\n", FA_READ);
    for (UINT pl = 0; pl < kHeight; pl++) {
      // Runs from offset 1149654 down to 54. A seek back into an earlier cluster makes FatFs
      // follow the chain from the file's start again, which costs FAT reads.
      f_lseek(&f, kPixelOffset + kRow * (kHeight - 1 - pl));
      UINT br;
      f_read(&f, row.data(), kRow, &br);
      benchmark::DoNotOptimize(row.data());
    }
    f_close(&f);
    d.log_reads = false;
    pictures++;
    // Classify the read calls by area (FAT and directory reads are single sectors).
    fat = other = 0;
    for (uint32_t s : d.read_log) {
      if (s >= g_fs.fatbase && s < g_fs.fatbase + g_fs.fsize) {
        fat++;
      } else if (s < g_fs.database) {
        other++;
      }
    }
    // The log has one entry per call, but a call may read several sectors, so data is what remains
    // of the sector total.
    data = d.count.sectors_read - fat - other;
  }
  const ramdisk::Counters& c = ramdisk::drive(0).count;
  const double per_picture = (double)c.sectors_read;
  state.counters["data_sectors"] = (double)data;
  state.counters["sectors_per_picture"] = per_picture;
  // kPixelSectors counts 512-byte units; with 4096-byte sectors this gives 281.25.
  const double needed = kPixelSectors * 512 / ss;
  state.counters["sectors_needed"] = needed;
  state.counters["overhead_pct"] = 100.0 * (per_picture - needed) / needed;
  state.counters["fat_sectors"] = (double)fat;
  state.counters["dir_boot_sectors"] = (double)other;
  state.counters["read_calls"] = (double)c.read_calls;
  state.SetBytesProcessed((int64_t)pictures * kRow * kHeight);
  f_mount(nullptr, "0:", 0);
}
BENCHMARK(BM_PictureBottomUp)
    ->ArgNames({"fragments", "sector"})
    ->Args({1, 512})
    ->Args({8, 512})
    ->Args({64, 512})
    ->Args({1, 4096});

void BM_SequentialRead(benchmark::State& state) {
  const UINT chunk = (UINT)state.range(0);
  ramdisk::reset(0, 512, (uint32_t)(kCardBytes / 512));
  f_mount(&g_fs, "0:", 0);
  f_mkfs("0:", 0, 0);
  f_mount(&g_fs, "0:", 1);
  {
    std::vector<uint8_t> d(kStreamBytes, 0x42);
    FIL f;
    UINT bw;
    f_open(&f, "stream.bin", FA_WRITE | FA_CREATE_ALWAYS);
    f_write(&f, d.data(), (UINT)d.size(), &bw);
    f_close(&f);
  }
  std::vector<uint8_t> buf(chunk);
  for ([[maybe_unused]] auto _ : state) {
    FIL f;
    f_open(&f, "stream.bin", FA_READ);
    UINT br = 0;
    // A short read ends the loop: the 3496th in chunks of 2400, with 608 bytes, or a 257th
    // returning 0 in chunks of 32768, which divide the file evenly.
    do {
      f_read(&f, buf.data(), chunk, &br);
    } while (br == chunk);
    f_close(&f);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kStreamBytes);
  f_mount(nullptr, "0:", 0);
}
BENCHMARK(BM_SequentialRead)->Arg(2400)->Arg(32768);

void BM_SequentialWrite(benchmark::State& state) {
  ramdisk::reset(0, 512, (uint32_t)(kCardBytes / 512));
  f_mount(&g_fs, "0:", 0);
  f_mkfs("0:", 0, 0);
  f_mount(&g_fs, "0:", 1);
  std::vector<uint8_t> d(32768, 0x24);
  for ([[maybe_unused]] auto _ : state) {
    FIL f;
    UINT bw;
    // From the second iteration on the file exists, so FA_CREATE_ALWAYS also frees its old cluster
    // chain within the timed loop.
    f_open(&f, "w.bin", FA_WRITE | FA_CREATE_ALWAYS);
    for (DWORD n = 0; n < kStreamBytes; n += (DWORD)d.size()) f_write(&f, d.data(), (UINT)d.size(), &bw);
    f_close(&f);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kStreamBytes);
  f_mount(nullptr, "0:", 0);
}
BENCHMARK(BM_SequentialWrite);

}  // namespace

BENCHMARK_MAIN();
