/*
 * Reads a 32-bit little-endian ARM executable into its entry point and the bytes of its loadable
 * segments. read() loads the whole file into memory and hands it to parse(), which works on the
 * bytes alone and checks the identification, the type and the program header table before it walks
 * the segments. Both return nullopt on failure and leave the reason in the error string.
 */
#include "sim/cortex_m3/elf_image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qor::sim::m3 {
namespace {

constexpr std::size_t kHeaderSize = 52;
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::uint8_t kClass32 = 1, kLittleEndian = 1;
constexpr std::uint16_t kTypeExecutable = 2, kMachineArm = 40;
constexpr std::uint32_t kLoad = 1;

// Neither reader checks bounds: the caller must already have shown that the bytes from `at` on
// exist.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Each byte is widened before its shift, so that a top byte of 0x80 or more does not reach the
  // sign bit of an int.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::optional<ElfImage> ElfImage::read(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<ElfImage> image = parse(file, error);
  if (!image) error = path + ": " + error;
  return image;
}

std::optional<ElfImage> ElfImage::parse(const std::vector<std::uint8_t>& file, std::string& error) {
  // The size test comes first, so that the fixed header fields can be read. The magic is split
  // into two literals because "\x7F" would otherwise take the "E" as another hex digit.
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
  // The table's start is checked before it is subtracted, which keeps the remaining size from
  // wrapping. Entries may be larger than 32 bytes, and the walk below steps by their stated size.
  if (entry_size < kProgramHeaderSize || table > file.size() ||
      std::uint64_t{count} * entry_size > file.size() - table) {
    error = "the program header table lies outside the file";
    return std::nullopt;
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t at = table + std::size_t{i} * entry_size;
    if (u32(file, at) != kLoad) continue;
    const std::uint32_t offset = u32(file, at + 4);
    // The physical address says where the bytes are loaded, which can differ from where the
    // program later uses them.
    const std::uint32_t physical = u32(file, at + 12);
    const std::uint32_t file_size = u32(file, at + 16);
    // A segment without file bytes, such as one of zero-initialised data, adds nothing to the
    // image.
    if (file_size == 0) continue;
    if (offset > file.size() || file_size > file.size() - offset) {
      error = "segment " + std::to_string(i) + " lies outside the file";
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
