// A sparse in-memory disk behind the FAT module's disk I/O functions, with
// counters and fault injection for tests, the fuzz target and the bench.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace ramdisk {

struct Counters {
  uint64_t read_calls = 0;
  uint64_t sectors_read = 0;
  uint64_t write_calls = 0;
  uint64_t sectors_written = 0;
};

struct Drive {
  bool present = false;  // disk_initialize succeeds
  bool write_protected = false;
  uint32_t sector_size = 512;
  uint32_t sector_count = 0;
  uint32_t block_size = 1;
  // Fault injection: a read or write touching this sector fails.
  int64_t fail_read_sector = -1;
  int64_t fail_write_sector = -1;
  // Fail every access once this many more sector reads have happened (-1: never).
  int64_t reads_before_failure = -1;
  std::map<uint32_t, std::vector<uint8_t>> sectors;  // absent: all zero
  Counters count;
  std::vector<uint32_t> read_log;  // first sector of every read call, when logging
  bool log_reads = false;
};

// Drive 0 and drive 1 of the disk I/O functions.
Drive& drive(int n = 0);
// Fresh zero-filled drive of count sectors.
void reset(int n, uint32_t sector_size, uint32_t sector_count);
// Whole-image access for building and checking images.
std::vector<uint8_t> image(int n = 0);
void load_image(int n, const std::vector<uint8_t>& bytes, uint32_t sector_size = 512);
// Byte-level access (through sector storage).
uint8_t peek(int n, uint64_t offset);
void poke(int n, uint64_t offset, uint8_t value);
void poke16(int n, uint64_t offset, uint16_t value);
void poke32(int n, uint64_t offset, uint32_t value);
uint16_t peek16(int n, uint64_t offset);
uint32_t peek32(int n, uint64_t offset);

}  // namespace ramdisk
