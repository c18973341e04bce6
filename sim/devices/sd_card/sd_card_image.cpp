/*
 * Serves byte reads and writes on a card image by splitting them into 512-byte blocks and looking
 * each block up in three layers: overlay_ first, then filled_, then the file. Writes and fills
 * touch just the two layers in memory; write_back puts both into the file and empties them. A
 * change takes a new version_, by which restore can tell that a snapshot already matches the
 * image. If the path has come to name another file, the same write-out goes into a side copy
 * instead.
 */
#include "sim/devices/sd_card/sd_card_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include <xxhash.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::sim {
namespace {

// The image is the card in the slot for as long as it is open: qor-card's
// advisory lock, shared while the board only reads it and exclusive when its
// changes go back into it, so that no other program changes the card under
// the firmware or has its own changes overwritten by the write-back.
bool lock_image(std::FILE* file, const std::string& path, bool for_write_back, std::string& error) {
  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK, which the message below
  // tells apart from other errors.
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

// Write-back of a filled range goes through a buffer of this many blocks.
constexpr std::size_t kFillChunkBlocks = 128;
// Side files tried beside a card image that moved: NAME.writeback, NAME.writeback-2, ...
constexpr int kSideFileTries = 100;
constexpr mode_t kSideFileMode = 0666;  // less the umask, as any new file

// Copies `size` bytes of `from` into `to`, both from their start.
bool copy_file(int from, int to, std::uint64_t size) {
  // The kernel may copy less than asked, so the loop goes on from the offsets it advances. Passing
  // both offsets leaves the files' own positions alone. A result of 0 means the source ended
  // before `size`, which counts as failure.
  off_t in = 0, out = 0;
  while (static_cast<std::uint64_t>(in) < size) {
    const ssize_t copied =
        ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - static_cast<std::uint64_t>(in)), 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<SdCardImage> SdCardImage::open(const std::string& path, std::string& error, bool for_write_back) {
  struct stat st {};
  // A path that does not exist fails the stat and goes on, so that fopen below gives the reason.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error = "card image " + path + " is not a file";
    return nullptr;
  }
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr && for_write_back) {
    error = "card image " + path + " cannot be written back: " + std::strerror(errno);
    return nullptr;
  }
  // Reading alone is enough here, since changes stay in memory until write_back.
  if (file == nullptr) file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open card image " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Locked before it is measured, so a program that honours the lock cannot resize the image in
  // between. From here on every failure must close the file, which also drops the lock.
  if (!lock_image(file, path, for_write_back, error)) {
    std::fclose(file);
    return nullptr;
  }
  // A seek to the end also sizes a block device, for which stat reports a size of zero.
  if (std::fseek(file, 0, SEEK_END) != 0) {
    error = "cannot size card image " + path + ": " + std::strerror(errno);
    std::fclose(file);
    return nullptr;
  }
  const long long size = ftello(file);
  // ftello returns -1 on failure, which this test refuses as well.
  if (size < static_cast<long long>(kBlock)) {
    error = "card image " + path + " is smaller than one 512-byte block";
    std::fclose(file);
    return nullptr;
  }
  struct stat opened {};
  // Taken from the open file and not from the path, which may name another file by now; path_moved
  // compares against these two.
  if (::fstat(::fileno(file), &opened) != 0) {
    error = "cannot open card image " + path + ": " + std::strerror(errno);
    std::fclose(file);
    return nullptr;
  }
  std::unique_ptr<SdCardImage> image(new SdCardImage());
  image->path_ = path;
  image->file_ = file;
  image->size_ = static_cast<std::uint64_t>(size);
  image->device_ = opened.st_dev;
  image->inode_ = opened.st_ino;
  return image;
}

std::unique_ptr<SdCardImage> SdCardImage::in_memory(std::uint64_t size) {
  std::unique_ptr<SdCardImage> image(new SdCardImage());
  image->size_ = size;
  return image;
}

SdCardImage::~SdCardImage() {
  // The flock belongs to the open file, so it ends when the last descriptor of it closes, those in
  // forked processes included.
  if (file_ != nullptr) std::fclose(file_);
}

SdCardImage::FilledRanges::const_iterator SdCardImage::filled_range_of(std::uint64_t block) const {
  // upper_bound finds the first range that starts after `block`, so the one before it is the only
  // one that can hold it. With ranges [0, 4) and [10, 12), block 5 steps back to [0, 4), lies past
  // its end and is in neither.
  auto range = filled_.upper_bound(block);
  if (range == filled_.begin()) return filled_.end();
  --range;
  return block < range->second.end ? range : filled_.end();
}

std::uint64_t SdCardImage::dirty_blocks() const {
  std::uint64_t blocks = 0;
  for (const auto& [first, range] : filled_) blocks += range.end - first;
  // A held block inside a filled range is already counted with that range.
  for (const auto& written : overlay_) blocks += filled_range_of(written.first) == filled_.end() ? 1 : 0;
  return blocks;
}

void SdCardImage::read_block(std::uint64_t block, std::uint8_t* out) {
  const auto written = overlay_.find(block);
  if (written != overlay_.end()) {
    std::memcpy(out, written->second->data(), kBlock);
    return;
  }
  const auto filled = filled_range_of(block);
  if (filled != filled_.end()) {
    std::memset(out, filled->second.value, kBlock);
    return;
  }
  // Zeroed first, so whatever the file cannot supply, past its end or after a read error, reads as
  // zeros.
  std::memset(out, 0, kBlock);
  if (file_ == nullptr) return;
  // pread keeps no file position: processes forked from this one (sweep
  // workers) share the open file, and reads of one never move another's.
  std::size_t got = 0;
  while (got < kBlock) {
    const ssize_t n = ::pread(::fileno(file_), out + got, kBlock - got, static_cast<off_t>(block * kBlock + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
}

SdCardImage::Block& SdCardImage::overlay_block(std::uint64_t block) {
  // Taken before the caller writes through the returned reference, so a reference must not be kept
  // for later writes: they would change the block without a new version, and perhaps under a newer
  // snapshot.
  changed();
  auto found = overlay_.find(block);
  if (found != overlay_.end()) {
    // Shared with a snapshot: this write goes into a copy of its own.
    if (found->second.use_count() > 1) found->second = std::make_shared<Block>(*found->second);
    return *found->second;
  }
  auto data = std::make_shared<Block>();
  // A new block starts with its present content, so a write of part of it keeps the bytes around
  // it.
  read_block(block, data->data());
  return *overlay_.emplace(block, std::move(data)).first->second;
}

void SdCardImage::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  std::uint8_t buffer[kBlock];
  while (count > 0) {
    const std::uint64_t block = offset / kBlock;
    const std::size_t within = static_cast<std::size_t>(offset % kBlock);
    // Stops at the block's end: 20 bytes from offset 500 are taken as 12 from block 0 and 8 from
    // block 1.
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
    // A fill of 1536 bytes from offset 256 sets 256 bytes in block 0, makes the range [1, 4) minus
    // its last block, that is [1, 3), and sets 256 bytes in block 3.
    if (within == 0 && count >= kBlock) {
      // The whole blocks in one range; only a partial block at either end is held.
      const std::uint64_t blocks = count / kBlock;
      fill_blocks(offset / kBlock, offset / kBlock + blocks, value);
      offset += blocks * kBlock;
      count -= blocks * kBlock;
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock - within));
    std::memset(overlay_block(offset / kBlock).data() + within, value, take);
    offset += take;
    count -= take;
  }
}

// Keeps filled_ free of overlaps in three steps: clear [first, end), join a neighbour of the same
// value on each side, then insert what remains. Filling [4, 6) with 0 inside a range [0, 10) of
// 0xFF leaves [0, 4), [4, 6) and [6, 10).
void SdCardImage::fill_blocks(std::uint64_t first, std::uint64_t end, std::uint8_t value) {
  changed();
  // What the range covers is replaced: held blocks go, older ranges are cut back.
  overlay_.erase(overlay_.lower_bound(first), overlay_.lower_bound(end));
  auto range = filled_.lower_bound(first);
  if (range != filled_.begin()) {
    // Of the ranges that start before `first`, only the last can reach into the new one, as ranges
    // never overlap. If it also reaches past `end`, its tail becomes a range of its own.
    auto before = std::prev(range);
    if (before->second.end > first) {
      const FilledRange cut = before->second;
      before->second.end = first;
      if (cut.end > end) filled_.emplace(end, cut);
    }
  }
  // Ranges that start inside the new one go; the last may stick out, and its tail is kept from
  // `end` on, where the loop stops.
  for (range = filled_.lower_bound(first); range != filled_.end() && range->first < end;) {
    const FilledRange cut = range->second;
    range = filled_.erase(range);
    if (cut.end > end) filled_.emplace(end, cut);
  }
  // Ranges of one value that touch become one, so block-by-block erases stay one range.
  auto next = filled_.find(end);
  if (next != filled_.end() && next->second.value == value) {
    end = next->second.end;
    filled_.erase(next);
  }
  range = filled_.lower_bound(first);
  if (range != filled_.begin()) {
    auto before = std::prev(range);
    if (before->second.end == first && before->second.value == value) {
      before->second.end = end;
      return;
    }
  }
  filled_.emplace(first, FilledRange{end, value});
}

std::uint64_t SdCardImage::bytes_within(std::uint64_t first, std::uint64_t end) const {
  // Both ends are clamped to the image: with a size of 1000, block 1 has 488 bytes, and a block
  // wholly past the end has none.
  const std::uint64_t from = std::min(first * kBlock, size_);
  return std::min(end * kBlock, size_) - from;
}

bool SdCardImage::write_file(std::uint64_t offset, const std::uint8_t* data, std::size_t count, std::string& error) {
  if (count == 0) return true;
  // Goes to whichever file file_ names, which is the copy while write_side_file runs. fwrite may
  // only buffer the data, so callers must flush before they count on it.
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fwrite(data, 1, count, file_) != count) {
    error = "cannot write back to card image " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool SdCardImage::write_back(std::string& error) {
  // With no changes this succeeds even for an image without a file.
  if (overlay_.empty() && filled_.empty()) return true;
  if (file_ == nullptr) {
    error = "the card image has no file to write back to";
    return false;
  }
  // Written into whatever now has the name, the changes would be lost or
  // would damage another file: they go beside it.
  if (const std::string moved = path_moved(); !moved.empty()) {
    std::string side_error;
    const std::string side = write_side_file(side_error);
    error = "card image " + path_ + " " + moved + " during the run; " +
            (side.empty() ? "its changes are lost: " + side_error : "its changes are in " + side);
    return false;
  }
  // On failure the changes stay in memory, so reads still see them and a later call writes them
  // all again.
  if (!write_overlay(error)) return false;
  if (std::fflush(file_) != 0) {
    error = "cannot write back to card image " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // Cleared only after the flush: reads then go to the file with pread, which does not see data
  // still in the stdio buffer.
  overlay_.clear();
  filled_.clear();
  changed();
  // From now on can_restore refuses this image's older snapshots, which hold only differences from
  // the file as it was.
  ++write_backs_;
  return true;
}

SdCardImage::Changes SdCardImage::changes() const {
  Changes changes;
  // Copies pointers, not bytes; the added owner is what makes overlay_block copy a block before
  // its next write. The keys come in order, so inserting at the end is cheap.
  for (const auto& [block, data] : overlay_) changes.blocks.emplace_hint(changes.blocks.end(), block, data);
  changes.filled = filled_;
  changes.image = this;
  changes.version = version_;
  changes.write_backs = write_backs_;
  return changes;
}

bool SdCardImage::can_restore(const Changes& changes, std::string& error) const {
  // Changes of another image, or with no image set, always pass.
  if (changes.image == this && changes.write_backs != write_backs_) {
    error = "card image " + path_ + " was written back after the state was saved";
    return false;
  }
  return true;
}

// Does not look at write_backs itself, so can_restore has to be asked first.
void SdCardImage::restore(const Changes& changes) {
  if (changes.image == this && changes.version == version_) return;
  overlay_.clear();
  // Shared until either side writes the block again.
  for (const auto& [block, data] : changes.blocks) {
    // Dropping const leaves the snapshot's bytes alone, because overlay_block copies a block with
    // more than one owner before handing it out.
    overlay_.emplace_hint(overlay_.end(), block, std::const_pointer_cast<Block>(data));
  }
  filled_ = changes.filled;
  if (changes.image == this) {
    // last_version_ is not set back, so the next change gets a number no other state has had.
    // Going back from version 7 to 5, the next write makes 8.
    version_ = changes.version;
  } else {
    changed();
  }
}

bool SdCardImage::Changes::operator==(const Changes& other) const {
  if (filled != other.filled || blocks.size() != other.blocks.size()) return false;
  return std::equal(blocks.begin(), blocks.end(), other.blocks.begin(), [](const auto& a, const auto& b) {
    // Blocks still shared are equal by pointer, which saves comparing their bytes. Image, version
    // and write-back count take no part.
    return a.first == b.first && (a.second == b.second || *a.second == *b.second);
  });
}

std::uint64_t SdCardImage::Changes::content_hash() const {
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  for (const auto& [first, range] : filled) {
    // Copied into plain 64-bit fields because FilledRange has padding, whose bytes could differ
    // between equal ranges.
    const std::uint64_t fields[3] = {first, range.end, range.value};
    XXH3_64bits_update(state, fields, sizeof fields);
  }
  for (const auto& [block, data] : blocks) {
    XXH3_64bits_update(state, &block, sizeof block);
    XXH3_64bits_update(state, data->data(), data->size());
  }
  const std::uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return hash;
}

bool SdCardImage::write_overlay(std::string& error) {
  // Ranges first: a held block inside one is newer. Nothing goes past the image's end.
  std::vector<std::uint8_t> chunk;
  for (const auto& [first, range] : filled_) {
    chunk.assign(kFillChunkBlocks * kBlock, range.value);
    // A range of 300 blocks goes out as 128, 128 and 44 blocks.
    for (std::uint64_t block = first; block < range.end; block += kFillChunkBlocks) {
      const std::uint64_t end = std::min(range.end, block + kFillChunkBlocks);
      if (!write_file(block * kBlock, chunk.data(), static_cast<std::size_t>(bytes_within(block, end)), error)) {
        return false;
      }
    }
  }
  for (const auto& [block, data] : overlay_) {
    if (!write_file(block * kBlock, data->data(), static_cast<std::size_t>(bytes_within(block, block + 1)), error)) {
      return false;
    }
  }
  return true;
}

std::string SdCardImage::path_moved() const {
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return "was deleted";
  // A new file under the same name counts as replaced even if its bytes are the same.
  return now.st_dev == device_ && now.st_ino == inode_ ? "" : "was replaced";
}

std::string SdCardImage::write_side_file(std::string& error) {
  std::string side;
  int fd = -1;
  for (int n = 1; n <= kSideFileTries && fd < 0; ++n) {
    side = path_;
    side.append(".writeback");
    if (n > 1) side.append("-").append(std::to_string(n));
    // O_EXCL refuses a name already taken, so an earlier side file is never overwritten; only that
    // error moves on to the next name.
    fd = ::open(side.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSideFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = "cannot create " + side + ": " + std::strerror(errno);
    return "";
  }
  std::FILE* opened = file_;
  std::FILE* copy = ::fdopen(fd, "r+b");
  // After a successful fdopen the stream owns the descriptor and fclose closes it; after a failed
  // one it is closed here.
  if (copy == nullptr) ::close(fd);
  bool written = copy != nullptr && std::fflush(opened) == 0 && copy_file(::fileno(opened), fd, size_);
  if (written) {
    // The overlay goes into the copy as it would have into the image.
    file_ = copy;
    written = write_overlay(error) && std::fflush(copy) == 0;
    // Set back before the copy is closed, or file_ would point to a closed stream.
    file_ = opened;
  } else {
    error = "cannot write " + side + ": " + std::strerror(errno);
  }
  // Closing can still report a write error, so it counts too; an earlier reason in `error` is
  // kept.
  if (copy != nullptr && std::fclose(copy) != 0 && written) {
    error = "cannot write " + side + ": " + std::strerror(errno);
    written = false;
  }
  // A partial copy is removed, and the empty name tells write_back that the changes were not
  // saved.
  if (!written) {
    ::unlink(side.c_str());
    return "";
  }
  return side;
}

}  // namespace qor::sim
