// Fuzz target of the --image loader: any bytes either become an image whose
// segments all lie in the file, no larger together than flash and SRAM, or are
// refused with a one-line reason (segments may share the file's bytes, but
// never add up past what the board holds); the segments of an image that
// parses load into the core's memory wherever they point.

#include <string>

#include "fuzz_target.h"
#include "image_board.h"
#include "sim/cortex_m3/elf_image.h"

namespace {

using qor::fuzz::ByteWriter;

bool one_line(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  std::string error;
  const std::optional<qor::sim::m3::ElfImage> image = qor::sim::m3::ElfImage::parse(file, error);
  if (!image) {
    if (!one_line(error)) __builtin_trap();
    return 0;
  }
  std::size_t loaded = 0;
  for (const qor::sim::m3::ElfSegment& segment : image->segments) {
    if (segment.bytes.empty()) __builtin_trap();
    loaded += segment.bytes.size();
  }
  if (image->segments.empty() || loaded > qor::sim::m3::kFlashSize + qor::sim::m3::kSramSize) {
    __builtin_trap();
  }
  // Loaded as the board's loader does, segment by segment, into a core kept for the process.
  static qor::fuzz::ImageBoard board({0x00, 0x00, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08});
  for (const qor::sim::m3::ElfSegment& segment : image->segments) {
    (void)board.core().load(segment.address, segment.bytes.data(), segment.bytes.size());
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  // An ELF header, then `segments` program headers of 32 bytes, then their bytes.
  struct Segment {
    std::uint32_t type;
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  auto elf = [](const std::vector<Segment>& segments, std::uint16_t machine = 40) {
    constexpr std::uint32_t kHeaderSize = 52, kEntrySize = 32;
    ByteWriter out;
    out.bytes({0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    out.u16(2).u16(machine).u32(1).u32(0x08000009u).u32(kHeaderSize).u32(0).u32(0x05000200u);
    out.u16(kHeaderSize).u16(kEntrySize).u16(static_cast<std::uint16_t>(segments.size())).u16(40).u16(0).u16(0);
    std::uint32_t offset = kHeaderSize + kEntrySize * static_cast<std::uint32_t>(segments.size());
    for (const Segment& segment : segments) {
      const auto bytes = static_cast<std::uint32_t>(segment.bytes.size());
      out.u32(segment.type).u32(offset).u32(segment.address).u32(segment.address).u32(bytes).u32(bytes + 16);
      out.u32(5).u32(4);
      offset += bytes;
    }
    for (const Segment& segment : segments) out.bytes(segment.bytes);
    return out.data();
  };
  const std::vector<std::uint8_t> vectors = {0x00, 0x00, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08, 0xFE, 0xE7, 0xFE, 0xE7};
  return {
      elf({{1, 0x08000000u, vectors}}),
      elf({{1, 0x08000000u, vectors}, {1, 0x20000000u, {1, 2, 3, 4}}, {4, 0, {0xAA}}}),
      elf({{1, 0x0807FFF0u, std::vector<std::uint8_t>(32, 0x11)}}),
      elf({{1, 0x40000000u, {1, 2, 3, 4}}}),
      elf({{1, 0x08000000u, vectors}}, 3),
  };
}
