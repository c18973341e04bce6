#include "sim/devices/sd_card/sd_card_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/file.h>
#include <sys/stat.h>

namespace qor::sim {
namespace {

// The image is the card in the slot for as long as it is open: qor-card's
// advisory lock, shared while the board only reads it and exclusive when its
// changes go back into it, so that no other program changes the card under
// the firmware or has its own changes overwritten by the write-back.
bool lock_image(std::FILE* file, const std::string& path, bool for_write_back, std::string& error) {
  const int operation = (for_write_back ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int result = 0;
  do {
    result = ::flock(::fileno(file), operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  error = errno == EWOULDBLOCK ? "card image " + path + " is in use by another program"
                               : "cannot lock card image " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::unique_ptr<SdCardImage> SdCardImage::open(const std::string& path, std::string& error, bool for_write_back) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error = "card image " + path + " is not a file";
    return nullptr;
  }
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr && for_write_back) {
    error = "card image " + path + " cannot be written back: " + std::strerror(errno);
    return nullptr;
  }
  if (file == nullptr) file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open card image " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!lock_image(file, path, for_write_back, error)) {
    std::fclose(file);
    return nullptr;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) {
    error = "cannot size card image " + path + ": " + std::strerror(errno);
    std::fclose(file);
    return nullptr;
  }
  const long long size = ftello(file);
  if (size < static_cast<long long>(kBlock)) {
    error = "card image " + path + " is smaller than one 512-byte block";
    std::fclose(file);
    return nullptr;
  }
  std::unique_ptr<SdCardImage> image(new SdCardImage());
  image->path_ = path;
  image->file_ = file;
  image->size_ = static_cast<std::uint64_t>(size);
  return image;
}

std::unique_ptr<SdCardImage> SdCardImage::in_memory(std::uint64_t size) {
  std::unique_ptr<SdCardImage> image(new SdCardImage());
  image->size_ = size;
  return image;
}

SdCardImage::~SdCardImage() {
  if (file_ != nullptr) std::fclose(file_);
}

void SdCardImage::read_block(std::uint64_t block, std::uint8_t* out) {
  const auto written = overlay_.find(block);
  if (written != overlay_.end()) {
    std::memcpy(out, written->second.data(), kBlock);
    return;
  }
  std::memset(out, 0, kBlock);
  if (file_ == nullptr) return;
  if (fseeko(file_, static_cast<off_t>(block * kBlock), SEEK_SET) != 0) return;
  const std::size_t got = std::fread(out, 1, kBlock, file_);
  if (got < kBlock) std::clearerr(file_);
}

std::array<std::uint8_t, SdCardImage::kBlock>& SdCardImage::overlay_block(std::uint64_t block) {
  auto found = overlay_.find(block);
  if (found != overlay_.end()) return found->second;
  std::array<std::uint8_t, kBlock> data{};
  read_block(block, data.data());
  return overlay_.emplace(block, data).first->second;
}

void SdCardImage::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  std::uint8_t buffer[kBlock];
  while (count > 0) {
    const std::uint64_t block = offset / kBlock;
    const std::size_t within = static_cast<std::size_t>(offset % kBlock);
    const std::size_t take = std::min(count, kBlock - within);
    read_block(block, buffer);
    std::memcpy(out, buffer + within, take);
    out += take;
    offset += take;
    count -= take;
  }
}

void SdCardImage::write(std::uint64_t offset, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const std::size_t within = static_cast<std::size_t>(offset % kBlock);
    const std::size_t take = std::min(count, kBlock - within);
    std::memcpy(overlay_block(offset / kBlock).data() + within, data, take);
    data += take;
    offset += take;
    count -= take;
  }
}

void SdCardImage::fill(std::uint64_t offset, std::uint64_t count, std::uint8_t value) {
  while (count > 0) {
    const std::size_t within = static_cast<std::size_t>(offset % kBlock);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock - within));
    std::memset(overlay_block(offset / kBlock).data() + within, value, take);
    offset += take;
    count -= take;
  }
}

bool SdCardImage::write_back(std::string& error) {
  if (overlay_.empty()) return true;
  if (file_ == nullptr) {
    error = "the card image has no file to write back to";
    return false;
  }
  for (const auto& [block, data] : overlay_) {
    if (fseeko(file_, static_cast<off_t>(block * kBlock), SEEK_SET) != 0 ||
        std::fwrite(data.data(), 1, kBlock, file_) != kBlock) {
      error = "cannot write back to card image " + path_ + ": " + std::strerror(errno);
      return false;
    }
  }
  if (std::fflush(file_) != 0) {
    error = "cannot write back to card image " + path_ + ": " + std::strerror(errno);
    return false;
  }
  overlay_.clear();
  return true;
}

}  // namespace qor::sim
