#pragma once
// The load image of an ARM ELF executable: its PT_LOAD segments at their load
// (physical) addresses, as a flash programmer writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::sim::m3 {

struct ElfSegment {
  std::uint32_t address;            // load address (p_paddr)
  std::vector<std::uint8_t> bytes;  // the file's bytes; the rest of p_memsz is not loaded (.bss)
};

struct ElfImage {
  std::uint32_t entry = 0;
  std::vector<ElfSegment> segments;

  // Reads `path`; on failure returns nothing with a one-line reason in `error`.
  static std::optional<ElfImage> read(const std::string& path, std::string& error);
  static std::optional<ElfImage> parse(const std::vector<std::uint8_t>& file, std::string& error);
};

}  // namespace qor::sim::m3
