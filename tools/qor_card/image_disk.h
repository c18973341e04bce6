// A raw card image file as drive 0 of the FAT module.
#pragma once

#include <cstdint>
#include <string>

namespace image_disk {

constexpr uint32_t kSectorSize = 512;
constexpr double kDefaultLockWaitSeconds = 30;

// Opens IMAGE for drive 0 under an advisory lock, shared for reading and
// exclusive for writing, waiting up to lock_wait_seconds while another
// program holds it; false with a reason in *error when it cannot.
bool open(const std::string& path, bool writable, std::string* error,
          double lock_wait_seconds = kDefaultLockWaitSeconds);
// Takes an open, empty, writable file of its caller, sizes it to size bytes
// of zeros and serves it as drive 0 (the caller keeps and closes the file).
bool adopt(int fd, const std::string& name, uint64_t size, std::string* error);
// Locks the existing file at path exclusively until release_lock(), so that no
// other program works on it while it is replaced; true when there is none.
bool lock_for_replacing(const std::string& path, std::string* error, double lock_wait_seconds);
void release_lock();
void close();
// Sector count of the open image.
uint32_t sectors();

}  // namespace image_disk
