// Fuzz target of the FAT module: a mutated card is mounted and walked; its
// files are opened, read and seeked, and a few changes are written.
//
// Input: byte 0 flags (bit 0: 4096-byte sectors, bit 1: also write),
// bytes 1..4 the disk's sector count (little-endian), then records of a
// 4-byte sector number and one sector of data. Sectors not given read as zero.
// The sparse form keeps even a FAT32 card down to a few kilobytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fatfuzz {

constexpr uint8_t kFlagBigSectors = 0x01;
constexpr uint8_t kFlagWrite = 0x02;
constexpr uint32_t kMaxSectors = 1u << 26;

// Serialises the nonzero sectors of RAM drive 0 into the input form.
std::vector<uint8_t> capture_drive(uint8_t flags);
// Seed cards: FAT12, FAT16 and FAT32, partitioned or not, with long, GBK and nested names.
std::vector<std::vector<uint8_t>> seed_inputs();

} // namespace fatfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
