// Fuzz target of the FAT module: a mutated card is mounted and walked; its
// files are opened, read and seeked, and a few changes are written.
//
// Input (the viewer's target reads cards in the same form): byte 0 flags
// (bit 0: 4096-byte sectors, bit 1: also write), bytes 1..4 the disk's sector
// count (little-endian), then records of a 4-byte sector number and one sector
// of data. Sectors not given read as zero. The sparse form keeps even a FAT32
// card down to a few kilobytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fatfuzz {

constexpr uint8_t kFlagBigSectors = 0x01;
constexpr uint8_t kFlagWrite = 0x02;
constexpr uint32_t kMaxSectors = 1u << 26;

// Fills RAM drive 0 from an input of this form; returns its flags.
uint8_t load_drive(const uint8_t* data, size_t size);
// Serialises the nonzero sectors of RAM drive 0 into the input form.
std::vector<uint8_t> capture_drive(uint8_t flags);

}  // namespace fatfuzz
