#pragma once
// A raw card image (the layout dd, mkfs.fat and mtools use), read on demand:
// blocks are read from the file when the card needs them, writes stay in an
// in-memory overlay until write_back() puts them into the file. A fill (an
// erase) of whole blocks is kept as a range with its byte value, so memory
// grows with the data written, not with the size erased. The overlay is
// copy-on-write: a snapshot of the changes shares its blocks with the image
// until one of them writes the block again.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <sys/types.h>

namespace qor::sim {

class SdCardImage {
 public:
  static constexpr std::size_t kBlock = 512;
  using Block = std::array<std::uint8_t, kBlock>;
  // Blocks [first, end) filled with one byte value; kept apart and never overlapping.
  struct FilledRange {
    std::uint64_t end;
    std::uint8_t value;
    bool operator==(const FilledRange&) const = default;
  };
  using FilledRanges = std::map<std::uint64_t, FilledRange>;  // by first block

  // The changes since the image was opened (or last written back), as a
  // snapshot keeps them.
  struct Changes {
    std::map<std::uint64_t, std::shared_ptr<const Block>> blocks;  // newer than any filled range they lie in
    FilledRanges filled;
    // Which image and which of its versions these are: a restore of the
    // version the image holds copies nothing. Empty for changes read from a file.
    const SdCardImage* image = nullptr;
    std::uint64_t version = 0;
    std::uint64_t write_backs = 0;  // the image's write-backs before these changes

    // Equal when the same blocks hold the same bytes and the same ranges are filled.
    bool operator==(const Changes& other) const;
    std::uint64_t content_hash() const;
  };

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

  // Blocks changed since the last write-back, and the blocks of them whose data is held in memory.
  std::uint64_t dirty_blocks() const;
  std::size_t held_blocks() const { return overlay_.size(); }
  // Writes the overlay into the file; false with a reason on failure. When
  // the path no longer names the file that was opened (it was deleted or
  // replaced meanwhile), the opened file with the changes goes to a side file
  // beside the path instead, and the reason names it: false then too.
  bool write_back(std::string& error);

  // Snapshot face. The changes as they stand, sharing their blocks.
  Changes changes() const;
  // Whether `changes` can be put back on this image: not when the image was
  // written back since (its file then holds later data); false with the reason.
  bool can_restore(const Changes& changes, std::string& error) const;
  void restore(const Changes& changes);

 private:
  SdCardImage() = default;

  void read_block(std::uint64_t block, std::uint8_t* out);
  Block& overlay_block(std::uint64_t block);
  void changed() { version_ = ++last_version_; }
  // The filled range that holds `block`, or filled_.end().
  FilledRanges::const_iterator filled_range_of(std::uint64_t block) const;
  void fill_blocks(std::uint64_t first, std::uint64_t end, std::uint8_t value);
  // The bytes of blocks [first, end) that lie inside the image.
  std::uint64_t bytes_within(std::uint64_t first, std::uint64_t end) const;
  bool write_file(std::uint64_t offset, const std::uint8_t* data, std::size_t count, std::string& error);
  bool write_overlay(std::string& error);
  // Why the path no longer names the opened file, or empty while it does.
  std::string path_moved() const;
  // The opened file and the overlay into a new file beside the path; its name, or empty with `error`.
  std::string write_side_file(std::string& error);

  std::string path_;
  std::FILE* file_ = nullptr;
  dev_t device_ = 0;  // of the opened file, to know it again at write-back
  ino_t inode_ = 0;
  std::uint64_t size_ = 0;
  // Newer than any filled range they lie in; a block a snapshot shares is copied before it is written.
  std::map<std::uint64_t, std::shared_ptr<Block>> overlay_;
  FilledRanges filled_;
  std::uint64_t version_ = 0;  // changes since open: each write or fill makes a new version
  std::uint64_t last_version_ = 0;
  std::uint64_t write_backs_ = 0;
};

}  // namespace qor::sim
