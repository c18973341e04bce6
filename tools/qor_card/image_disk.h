// A raw card image file as drive 0 of the FAT module.
#pragma once

#include <cstdint>
#include <string>

namespace image_disk {

constexpr uint32_t kSectorSize = 512;

// Opens IMAGE for drive 0; false with a reason in *error when it cannot.
bool open(const std::string& path, bool writable, std::string* error);
// Creates (or replaces) IMAGE with size bytes of zeros and opens it.
bool create(const std::string& path, uint64_t size, std::string* error);
void close();
// Sector count of the open image.
uint32_t sectors();

} // namespace image_disk
