/*
 * Turns a Snapshot into one flat run of bytes and back, and moves those bytes to and from disk.
 * encode_snapshot appends the sections through Writer and decode_snapshot takes them off through
 * Reader in the same order and widths, so the two have to change together, along with
 * kFormatVersion. Numbers are copied as they lie in memory, in the host's byte order. Decoding
 * tests the header, length and checksum first, then the build and image, then the sections and the
 * state hash. The caller's Snapshot is assigned only after all of these pass.
 */
#include "sim/board/snapshot.h"

#include <elf.h>
#include <link.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host_files.h"

namespace qor::sim {
namespace {

// Eight characters with no terminating NUL, so sizeof gives exactly the length to write and
// compare.
constexpr char kMagic[8] = {'Q', 'O', 'R', 'S', 'T', 'A', 'T', 'E'};
constexpr std::uint32_t kFormatVersion = 1;
// Magic, version and total length come first, the checksum last.
constexpr std::size_t kHeaderBytes = sizeof kMagic + 4 + 8;
// The checksum covers all bytes before it, header included.
constexpr std::size_t kChecksumBytes = 8;

// Two digits per byte, high half first: the bytes 0x0A, 0xF3 give "0af3".
std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

// The GNU build id note of the main program, if it was linked with one.
int find_build_id(dl_phdr_info* info, std::size_t, void* data) {
  // The string belongs to executable_build_id and stays empty when no build id is found, which is
  // its sign to hash the file instead.
  auto* id = static_cast<std::string*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    // p_vaddr is relative to where the program was loaded, so the load address is added to reach
    // the segment in memory.
    const auto* at = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + header.p_vaddr);
    const std::uint8_t* end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const std::uint8_t* name = at + sizeof note;
      // Name and descriptor are each padded to a multiple of four: a size of 5 takes 8 bytes, a
      // size of 20 stays 20.
      const std::uint8_t* desc = name + ((note.n_namesz + 3) & ~3u);
      // The name size of 4 counts the NUL after "GNU", and the comparison includes it.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          desc + note.n_descsz <= end) {
        *id = hex(desc, note.n_descsz);
        // A nonzero return ends dl_iterate_phdr's walk.
        return 1;
      }
      at = desc + ((note.n_descsz + 3) & ~3u);
    }
  }
  return 1;  // only the first object, the program itself
}

// Fallback identity for a program without a build id. The "file-" prefix keeps it apart from a
// plain hex id. The digits follow the hash's bytes in memory, so on a little-endian host
// 0x0123456789abcdef reads "file-efcdab8967452301".
std::string hash_of_executable() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::uint64_t hash = XXH3_64bits(bytes.data(), bytes.size());
  std::uint8_t raw[8];
  std::memcpy(raw, &hash, sizeof raw);
  return "file-" + hex(raw, sizeof raw);
}

// Appends to a vector it only borrows, which must outlive it. Nothing is aligned or padded between
// items.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void raw(const void* data, std::size_t size) {
    const std::size_t at = out_.size();
    out_.resize(at + size);
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (size != 0) std::memcpy(out_.data() + at, data, size);
  }
  // Copies the object's own bytes, so the argument's type fixes the width in the file. That is why
  // callers cast sizes to fixed-width types first.
  template <typename T>
  void value(T v) {
    raw(&v, sizeof v);
  }
  // The length prefix is 32 bits here but 64 bits in bytes(): three characters take 7 bytes, a
  // three-byte vector takes 11.
  void text(const std::string& s) {
    value(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void bytes(const std::vector<std::uint8_t>& b) {
    value(static_cast<std::uint64_t>(b.size()));
    raw(b.data(), b.size());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads what Writer wrote. A failure is sticky: once an item does not fit, later reads also fail
// and give zero or empty values, so a caller can read many items and test ok() once. at_ never
// passes the end of in_, which keeps the subtraction in_.size() - at_ from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == in_.size(); }
  bool raw(void* data, std::size_t size) {
    // The size is compared with what is left instead of being added to at_, where a huge size
    // could overflow.
    if (!ok_ || size > in_.size() - at_) return ok_ = false;
    std::memcpy(data, in_.data() + at_, size);
    at_ += size;
    return true;
  }
  template <typename T>
  T value() {
    T v{};
    raw(&v, sizeof v);
    return v;
  }
  std::string text() {
    const auto size = value<std::uint32_t>();
    if (!ok_ || size > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(in_.data() + at_), size);
    at_ += size;
    return s;
  }
  void bytes(std::vector<std::uint8_t>& b) {
    const auto size = value<std::uint64_t>();
    // Checked before assign, so a damaged length cannot cause a huge allocation.
    if (!ok_ || size > in_.size() - at_) {
      ok_ = false;
      return;
    }
    b.assign(in_.begin() + static_cast<std::ptrdiff_t>(at_), in_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
    at_ += size;
  }
  // A count of items of at least `item` bytes each that the rest can hold.
  std::uint64_t count(std::size_t item) {
    // Dividing avoids the overflow that n * item could have. With 100 bytes left and items of 17,
    // a count of 5 passes and 6 fails. A failed count returns 0, so callers may size containers by
    // it directly.
    const auto n = value<std::uint64_t>();
    if (ok_ && n > (in_.size() - at_) / item) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

// Worked out on the first call and kept for the life of the process, so the executable is hashed
// at most once.
const std::string& executable_build_id() {
  static const std::string id = [] {
    std::string found;
    dl_iterate_phdr(find_build_id, &found);
    return found.empty() ? hash_of_executable() : found;
  }();
  return id;
}

// Covers the layout, clock, state, card and firmware, but not the build, image, models, field ends
// or card path: snapshots differing only in those hash the same. The order of the updates is part
// of the result, so changing it makes existing state files fail their check in decode_snapshot.
std::uint64_t compute_state_hash(const Snapshot& snapshot) {
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, &snapshot.layout, sizeof snapshot.layout);
  XXH3_64bits_update(state, snapshot.clock.data(), snapshot.clock.size());
  XXH3_64bits_update(state, snapshot.state.data(), snapshot.state.size());
  const std::uint8_t card = snapshot.card_present ? 1 : 0;
  XXH3_64bits_update(state, &card, 1);
  // An empty slot adds only the zero byte above, so a leftover card size or changes do not affect
  // its hash.
  if (snapshot.card_present) {
    const std::uint64_t card_hash = snapshot.card.content_hash();
    XXH3_64bits_update(state, &card_hash, sizeof card_hash);
    XXH3_64bits_update(state, &snapshot.card_size, sizeof snapshot.card_size);
  }
  XXH3_64bits_update(state, snapshot.firmware.data(), snapshot.firmware.size());
  const std::uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return hash;
}

// Writes snapshot.hash as it stands. It must already equal compute_state_hash of the contents, or
// decode_snapshot will refuse the bytes.
std::vector<std::uint8_t> encode_snapshot(const Snapshot& snapshot) {
  std::vector<std::uint8_t> out;
  // Only an estimate that avoids regrowing the vector; the 4096 leaves room for strings, counts
  // and filled ranges, and a larger snapshot still encodes.
  out.reserve(kHeaderBytes + snapshot.clock.size() + snapshot.state.size() + 4 * snapshot.field_ends.size() +
              snapshot.card.blocks.size() * (8 + SdCardImage::kBlock) + 4096);
  Writer w(out);
  w.raw(kMagic, sizeof kMagic);
  w.value(kFormatVersion);
  w.value(std::uint64_t{0});  // total length, filled in below
  w.text(snapshot.build);
  w.text(snapshot.image);
  w.value(snapshot.hash);
  w.value(snapshot.layout);
  const std::vector<std::string> none;
  // A null model list is written as a count of zero and comes back as an empty list, not as null.
  const std::vector<std::string>& models = snapshot.models ? *snapshot.models : none;
  w.value(static_cast<std::uint64_t>(models.size()));
  for (const std::string& model : models) w.text(model);
  w.bytes(snapshot.clock);
  w.bytes(snapshot.state);
  w.value(static_cast<std::uint64_t>(snapshot.field_ends.size()));
  w.raw(snapshot.field_ends.data(), snapshot.field_ends.size() * sizeof(std::uint32_t));
  w.bytes(snapshot.firmware);
  w.value(static_cast<std::uint8_t>(snapshot.card_present ? 1 : 0));
  w.text(snapshot.card_path);
  w.value(snapshot.card_size);
  w.value(static_cast<std::uint64_t>(snapshot.card.filled.size()));
  for (const auto& [first, range] : snapshot.card.filled) {
    w.value(first);
    w.value(range.end);
    w.value(range.value);
  }
  w.value(static_cast<std::uint64_t>(snapshot.card.blocks.size()));
  // Blocks carry no length of their own because their size is fixed.
  for (const auto& [block, data] : snapshot.card.blocks) {
    w.value(block);
    w.raw(data->data(), data->size());
  }
  // The checksum is not appended yet but counts towards the length: 1000 bytes so far are recorded
  // as 1008. The length has to be filled in before the checksum is taken, since the checksum
  // covers it.
  const std::uint64_t total = out.size() + kChecksumBytes;
  std::memcpy(out.data() + sizeof kMagic + 4, &total, sizeof total);
  w.value(static_cast<std::uint64_t>(XXH3_64bits(out.data(), out.size())));
  return out;
}

bool decode_snapshot(std::span<const std::uint8_t> bytes, const std::string& build, const std::string& image,
                     Snapshot& snapshot, std::string& error) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    // Input shorter than the magic but matching as far as it goes is called truncated, empty input
    // included; "QOR" is truncated, "QOX" is not a state file.
    error = bytes.size() < sizeof kMagic && std::memcmp(bytes.data(), kMagic, bytes.size()) == 0
                ? "truncated: it ends inside its header"
                : "not a QOR state file";
    return false;
  }
  if (bytes.size() < kHeaderBytes + kChecksumBytes) {
    error = "truncated: it ends inside its header";
    return false;
  }
  std::uint32_t version = 0;
  std::uint64_t total = 0;
  std::memcpy(&version, bytes.data() + sizeof kMagic, sizeof version);
  std::memcpy(&total, bytes.data() + sizeof kMagic + 4, sizeof total);
  // Tested before length and checksum, so a file of another version is reported as that and not as
  // damaged.
  if (version != kFormatVersion) {
    error =
        "format version " + std::to_string(version) + "; this build reads version " + std::to_string(kFormatVersion);
    return false;
  }
  if (total > bytes.size()) {
    error = "truncated: " + std::to_string(bytes.size()) + " of its " + std::to_string(total) + " bytes";
    return false;
  }
  if (total < bytes.size()) {
    error = "damaged: " + std::to_string(bytes.size() - total) + " bytes after its end";
    return false;
  }
  std::uint64_t checksum = 0;
  std::memcpy(&checksum, bytes.data() + bytes.size() - kChecksumBytes, sizeof checksum);
  if (XXH3_64bits(bytes.data(), bytes.size() - kChecksumBytes) != checksum) {
    error = "damaged: its checksum does not match its contents";
    return false;
  }
  // The reader sees only the sections, so at_end() means they were used up exactly: a 1008-byte
  // file leaves 980 bytes after its 20-byte header and 8-byte checksum.
  Reader r(bytes.subspan(kHeaderBytes, bytes.size() - kHeaderBytes - kChecksumBytes));
  Snapshot s;
  s.build = r.text();
  s.image = r.text();
  // Without the ok() test, a string that could not be read would be reported as a different build.
  if (r.ok() && s.build != build) {
    error = "saved by build " + s.build + "; this is build " + build;
    return false;
  }
  if (r.ok() && s.image != image) {
    error = "saved running image " + s.image + "; this run has image " + image;
    return false;
  }
  s.hash = r.value<std::uint64_t>();
  s.layout = r.value<std::uint64_t>();
  // Each string takes at least its 4-byte length, which bounds how many can follow.
  auto models = std::make_shared<std::vector<std::string>>(r.count(4));
  for (std::string& model : *models) model = r.text();
  s.models = std::move(models);
  r.bytes(s.clock);
  r.bytes(s.state);
  s.field_ends.resize(r.count(4));
  r.raw(s.field_ends.data(), s.field_ends.size() * sizeof(std::uint32_t));
  r.bytes(s.firmware);
  s.card_present = r.value<std::uint8_t>() != 0;
  s.card_path = r.text();
  s.card_size = r.value<std::uint64_t>();
  // A range takes 17 bytes: two 64-bit bounds and a one-byte value.
  const std::uint64_t ranges = r.count(17);
  for (std::uint64_t i = 0; i < ranges && r.ok(); ++i) {
    const auto first = r.value<std::uint64_t>();
    const auto end = r.value<std::uint64_t>();
    const auto value = r.value<std::uint8_t>();
    s.card.filled.emplace(first, SdCardImage::FilledRange{end, value});
  }
  const std::uint64_t blocks = r.count(8 + SdCardImage::kBlock);
  for (std::uint64_t i = 0; i < blocks && r.ok(); ++i) {
    const auto block = r.value<std::uint64_t>();
    auto data = std::make_shared<SdCardImage::Block>();
    r.raw(data->data(), data->size());
    s.card.blocks.emplace_hint(s.card.blocks.end(), block, std::move(data));
  }
  // Answers for all the reads above at once; leftover bytes count as damage too.
  if (!r.ok() || !r.at_end()) {
    error = "damaged: its sections do not add up to its length";
    return false;
  }
  // The checksum vouches for the bytes, this for their meaning: it also catches a snapshot encoded
  // with a stale hash.
  if (compute_state_hash(s) != s.hash) {
    error = "damaged: its state does not match its state hash";
    return false;
  }
  snapshot = std::move(s);
  return true;
}

bool write_snapshot_file(const std::string& path, const Snapshot& snapshot, std::string& error) {
  const std::vector<std::uint8_t> bytes = encode_snapshot(snapshot);
  host::ReplacingFile file;
  if (!file.open(path, error)) return false;
  // A short write returns before commit, so the new file does not take the old one's place.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.file()) != bytes.size()) {
    error = "cannot write state file " + path + ": " + std::strerror(errno);
    return false;
  }
  return file.commit(error);
}

bool read_snapshot_file(const std::string& path, const std::string& build, const std::string& image, Snapshot& snapshot,
                        std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open state file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before the stream is closed.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = "cannot read state file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!decode_snapshot(bytes, build, image, snapshot, error)) {
    // Puts the path in front of the decoder's reason, which names no file.
    error = "state file " + path + " is refused: " + error;
    return false;
  }
  return true;
}

}  // namespace qor::sim
