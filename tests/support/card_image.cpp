// Formats with f_mkfs and writes with put_file, as `qor-card create` and `put` do.

#include "card_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "card_files.h"
#include "ff.h"
#include "image_disk.h"

namespace qor::test {
namespace {

// Drive 0 over the image for one card's writing, closed again on every exit.
class MountedImage {
 public:
  // Takes over the descriptor, which the destructor closes.
  explicit MountedImage(int fd) : fd_(fd) {}
  // Teardown runs in reverse: the volume is unregistered while its disk is still there, then the
  // disk is closed, then the descriptor beneath it.
  ~MountedImage() {
    if (mounted_) f_mount(nullptr, "0:", 0);
    image_disk::close();
    ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  // Returns "" when drive 0 is ready for files, else the reason.
  std::string format_and_mount(const std::string& image, std::uint64_t size) {
    std::string error;
    if (!image_disk::adopt(fd_, image, size, &error)) return error;
    // Set before the first `f_mount`, so a failure in any later step still unregisters `fs_`,
    // which FatFs refers to by address.
    mounted_ = true;
    // Option 0 only registers the work area, without touching the still unformatted disk; `f_mkfs`
    // needs it registered.
    if (const FRESULT r = f_mount(&fs_, "0:", 0); r != FR_OK) return image + ": " + fresult_text(r);
    if (const FRESULT r = f_mkfs("0:", 0, 0); r != FR_OK) return image + ": formatting: " + fresult_text(r);
    // Option 1 mounts at once, so a bad format shows here and not at the first file.
    if (const FRESULT r = f_mount(&fs_, "0:", 1); r != FR_OK) return image + ": mounting: " + fresult_text(r);
    return "";
  }

 private:
  int fd_;
  bool mounted_ = false;
  FATFS fs_{};
};

// Each folder on the way to `folder` and itself: "/a/b" makes /a, then /a/b.
std::string make_folders(const std::string& image, const std::string& folder) {
  // The search starts at 1 to skip the leading slash. For "/a/b" the first `end` is 2, giving
  // "/a"; the next is npos, giving the whole path and ending the loop.
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    const FRESULT r = f_mkdir(("0:" + part).c_str());
    // An existing folder is fine, as folders may share parents or be listed twice.
    if (r != FR_OK && r != FR_EXIST) return image + ": " + part + ": " + fresult_text(r);
    if (end == std::string::npos) return "";
  }
}

}  // namespace

std::string write_card_image(const std::string& image, std::uint64_t size, const std::vector<CardFile>& files,
                             const std::vector<std::string>& folders) {
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return image + ": " + std::strerror(errno);
  // From here on each return closes the descriptor through `card`.
  MountedImage card(fd);
  // The first failure ends the writing, and the partly written image file stays on disk.
  if (std::string error = card.format_and_mount(image, size); !error.empty()) return error;
  for (const std::string& folder : folders) {
    if (std::string error = make_folders(image, folder); !error.empty()) return error;
  }
  for (const CardFile& file : files) {
    const CardWrite written = put_file("0:" + file.path, file.bytes.data(), file.bytes.size(), Folders::kMake);
    if (!written.ok()) return image + ": " + file.path + ": " + written.problem();
  }
  return "";
}

}  // namespace qor::test
