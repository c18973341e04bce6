/*
 * Turns an ARM ELF executable into the pieces a flash programmer would write. The path reader
 * accepts a regular file of bounded size, takes its bytes into memory and hands them to the
 * parser, which knows nothing of paths. The parser checks the identity fields, then the bounds of
 * the program header table, then each segment, because every later read relies on the checks
 * before it. Failures return no image and put the reason in the caller's error string, to which
 * the reader adds the path.
 */
#include "sim/cortex_m3/elf_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::m3 {
namespace {

constexpr std::size_t kHeaderSize = 52;
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::uint8_t kClass32 = 1, kLittleEndian = 1;
constexpr std::uint16_t kTypeExecutable = 2, kMachineArm = 40;
constexpr std::uint32_t kLoad = 1;
// What an image can load: the board's flash and SRAM.
constexpr std::uint64_t kLoadLimit = std::uint64_t{kFlashSize} + kSramSize;
// The file itself carries symbols and debug sections besides what it loads
// (the firmware's is some 800 KB): a bound far above any real image.
constexpr std::uint64_t kFileLimit = 64ull << 20;

// Lets unique_ptr close the file on each return path; unique_ptr does not call its deleter for a
// null pointer, so a failed fopen is not closed.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Neither reader checks bounds: the caller must know that all the bytes from `at` lie inside the
// vector.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Each byte is widened first, since a byte promotes to int and a shift by 24 could reach the sign
// bit.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::optional<ElfImage> ElfImage::read(const std::string& path, std::string& error) {
  // Checked before reading: a folder, a device or an endless stream is no image.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + (S_ISDIR(st.st_mode) ? " is a folder, not an ELF file" : " is not a regular file");
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kFileLimit) {
    error = path + " is larger than " + std::to_string(kFileLimit >> 20) + " MB, more than any image";
    return std::nullopt;
  }
  const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Read up to the bound only: the file may have grown since it was looked at.
  std::vector<std::uint8_t> file(static_cast<std::size_t>(st.st_size) + 1);
  // The buffer has one byte more than stat reported, so growth shows: for a size of 1000, a read
  // of 1001 bytes means the file grew. A shorter read is cut to what arrived.
  const std::size_t got = std::fread(file.data(), 1, file.size(), in.get());
  if (std::ferror(in.get()) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (got > static_cast<std::size_t>(st.st_size)) {
    error = path + " grew while it was read";
    return std::nullopt;
  }
  file.resize(got);
  std::optional<ElfImage> image = parse(file, error);
  if (!image) error = path + ": " + error;
  return image;
}

std::optional<ElfImage> ElfImage::parse(const std::vector<std::uint8_t>& file, std::string& error) {
  if (file.size() < kHeaderSize || std::memcmp(file.data(),
                                               "\x7F"
                                               "ELF",
                                               4) != 0) {
    error = "not an ELF file";
    return std::nullopt;
  }
  if (file[4] != kClass32 || file[5] != kLittleEndian) {
    error = "not a 32-bit little-endian ELF file";
    return std::nullopt;
  }
  if (u16(file, 16) != kTypeExecutable || u16(file, 18) != kMachineArm) {
    error = "not an ARM executable (ELF type " + std::to_string(u16(file, 16)) + ", machine " +
            std::to_string(u16(file, 18)) + ")";
    return std::nullopt;
  }
  ElfImage image;
  image.entry = u32(file, 24);
  const std::uint32_t table = u32(file, 28);
  const std::uint16_t entry_size = u16(file, 42);
  const std::uint16_t count = u16(file, 44);
  // The offset is tested before the subtraction, which would otherwise wrap, and the product is
  // taken in 64 bits. Three entries of 32 bytes need 96 bytes after the table's start. Entries
  // larger than 32 bytes are allowed, as the loop steps by entry_size.
  if (entry_size < kProgramHeaderSize || table > file.size() ||
      std::uint64_t{count} * entry_size > file.size() - table) {
    error = "the program header table lies outside the file";
    return std::nullopt;
  }
  std::uint64_t loaded = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t at = table + std::size_t{i} * entry_size;
    if (u32(file, at) != kLoad) continue;
    const std::uint32_t offset = u32(file, at + 4);
    const std::uint32_t physical = u32(file, at + 12);
    const std::uint32_t file_size = u32(file, at + 16);
    // A segment with no file bytes, such as one holding just .bss, has nothing to write, so its
    // offset is not checked either.
    if (file_size == 0) continue;
    if (offset > file.size() || file_size > file.size() - offset) {
      error = "segment " + std::to_string(i) + " lies outside the file";
      return std::nullopt;
    }
    // Segments may share the file's bytes; together they still fit the board.
    loaded += file_size;
    // Checked before the copy, so that many headers naming the same bytes cannot make the image
    // grow past the limit.
    if (loaded > kLoadLimit) {
      error = "its segments load " + std::to_string(loaded) + " bytes or more, more than flash and SRAM hold (" +
              std::to_string(kLoadLimit) + ")";
      return std::nullopt;
    }
    image.segments.push_back(
        ElfSegment{physical, std::vector<std::uint8_t>(file.begin() + offset, file.begin() + offset + file_size)});
  }
  if (image.segments.empty()) {
    error = "no loadable segment";
    return std::nullopt;
  }
  return image;
}

}  // namespace qor::sim::m3
