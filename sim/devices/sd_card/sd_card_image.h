#pragma once
// A raw card image (the layout dd, mkfs.fat and mtools use), read on demand:
// blocks are read from the file when the card needs them, writes stay in an
// in-memory overlay until write_back() puts them into the file. Runs of whole
// blocks set to one value (an erase) are kept as ranges, so that erasing a
// 32 GiB card costs no more memory than erasing one block.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace qor::sim {

class SdCardImage {
 public:
  static constexpr std::size_t kBlock = 512;

  // Opens `path` (a regular file or a block device); on failure returns
  // nullptr with a one-line reason in `error`. With `for_write_back` the file
  // must be writable, so that write_back() cannot fail for want of access at the end.
  // The file is locked as qor-card locks it (shared, exclusive with `for_write_back`)
  // until the image is destroyed; an image another program holds is refused at once.
  static std::unique_ptr<SdCardImage> open(const std::string& path, std::string& error, bool for_write_back = false);
  // An image of `size` bytes that lives only in memory (tests, an empty card).
  static std::unique_ptr<SdCardImage> in_memory(std::uint64_t size);
  ~SdCardImage();
  SdCardImage(const SdCardImage&) = delete;
  SdCardImage& operator=(const SdCardImage&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Bytes at `offset`: the overlay where written, else the file; beyond the file, zeros.
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t count);
  void write(std::uint64_t offset, const std::uint8_t* data, std::size_t count);
  void fill(std::uint64_t offset, std::uint64_t count, std::uint8_t value);

  std::uint64_t dirty_blocks() const;
  // Writes the overlay into the file; false with a reason on failure.
  bool write_back(std::string& error);

 private:
  // Blocks [first, end) all hold `value`; keyed by `first`, never overlapping.
  struct FilledRun {
    std::uint64_t end;
    std::uint8_t value;
  };

  SdCardImage() = default;
  void read_block(std::uint64_t block, std::uint8_t* out);
  std::array<std::uint8_t, kBlock>& overlay_block(std::uint64_t block);
  void fill_blocks(std::uint64_t first, std::uint64_t end, std::uint8_t value);
  bool write_back_runs(std::string& error);

  std::string path_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  // Written blocks win over filled runs: a fill drops the blocks it covers.
  std::map<std::uint64_t, std::array<std::uint8_t, kBlock>> overlay_;
  std::map<std::uint64_t, FilledRun> filled_;
};

}  // namespace qor::sim
