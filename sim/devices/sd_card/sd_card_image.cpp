#include "sim/devices/sd_card/sd_card_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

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
  auto run = filled_.upper_bound(block);
  if (run != filled_.begin() && (--run)->second.end > block) {
    std::memset(out, run->second.value, kBlock);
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
  // Partial blocks at either end go through the overlay, whole ones become a run.
  while (count > 0 && (offset % kBlock != 0 || count < kBlock)) {
    const std::size_t within = static_cast<std::size_t>(offset % kBlock);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock - within));
    std::memset(overlay_block(offset / kBlock).data() + within, value, take);
    offset += take;
    count -= take;
  }
  const std::uint64_t whole = count / kBlock;
  if (whole > 0) fill_blocks(offset / kBlock, offset / kBlock + whole, value);
  if (count % kBlock != 0) fill(offset + whole * kBlock, count % kBlock, value);
}

void SdCardImage::fill_blocks(std::uint64_t first, std::uint64_t end, std::uint8_t value) {
  overlay_.erase(overlay_.lower_bound(first), overlay_.lower_bound(end));
  // Runs that reach into [first, end) keep only their parts outside it.
  auto run = filled_.lower_bound(first);
  if (run != filled_.begin() && std::prev(run)->second.end > first) --run;
  while (run != filled_.end() && run->first < end) {
    const std::uint64_t run_first = run->first;
    const FilledRun old = run->second;
    run = filled_.erase(run);
    if (run_first < first) filled_.emplace(run_first, FilledRun{first, old.value});
    if (old.end > end) run = filled_.emplace(end, FilledRun{old.end, old.value}).first;
  }
  filled_.emplace(first, FilledRun{end, value});
}

std::uint64_t SdCardImage::dirty_blocks() const {
  std::uint64_t blocks = overlay_.size();
  for (const auto& [first, run] : filled_) blocks += run.end - first;
  return blocks;
}

// Filled runs into the file, in chunks of one buffer.
bool SdCardImage::write_back_runs(std::string& error) {
  constexpr std::size_t kChunkBlocks = 128;
  std::vector<std::uint8_t> chunk;
  for (const auto& [first, run] : filled_) {
    chunk.assign(kChunkBlocks * kBlock, run.value);
    for (std::uint64_t block = first; block < run.end; block += kChunkBlocks) {
      const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBlocks, run.end - block)) * kBlock;
      if (fseeko(file_, static_cast<off_t>(block * kBlock), SEEK_SET) != 0 ||
          std::fwrite(chunk.data(), 1, bytes, file_) != bytes) {
        error = "cannot write back to card image " + path_ + ": " + std::strerror(errno);
        return false;
      }
    }
  }
  return true;
}

bool SdCardImage::write_back(std::string& error) {
  if (overlay_.empty() && filled_.empty()) return true;
  if (file_ == nullptr) {
    error = "the card image has no file to write back to";
    return false;
  }
  // The runs first: a block written after a fill is in the overlay, not in its run.
  if (!write_back_runs(error)) return false;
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
  filled_.clear();
  return true;
}

}  // namespace qor::sim
