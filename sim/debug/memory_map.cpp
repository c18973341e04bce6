/*
 * Builds the XML document that tells GDB which address ranges exist and of what kind. A constant
 * table of regions is turned into one element each by `build`, which runs once; `memory_map_xml`
 * then hands out the same string for every later call.
 */
#include "sim/debug/memory_map.h"

#include <cstdint>
#include <cstdio>

#include "sim/board/memory_map.h"
#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::debug {
namespace {

struct Region {
  const char* type;  // ram, rom or flash
  std::uint32_t start;
  std::uint32_t length;
};

// A byte has 8 bits and each bit is aliased by a 4-byte word, so an alias is 8 * 4 = 32 times as
// long as its region: 0x100 bytes take 0x2000.
constexpr std::uint32_t kBitbandWordsPerByte = 32;
constexpr std::uint32_t kPeripheralBase = 0x4000'0000;
// APB1, APB2 and AHB up to the end of the flash interface's window.
constexpr std::uint32_t kPeripheralSize = kFlashInterfaceBase + kPeripheralWindow - kPeripheralBase;
constexpr std::uint32_t kPeripheralBitbandBase = 0x4200'0000;
constexpr std::uint32_t kPrivateBusBase = 0xE000'0000;
constexpr std::uint32_t kPrivateBusSize = 0x10'0000;

// In address order; none overlaps another.
constexpr Region kRegions[] = {
    {"rom", 0, m3::kFlashSize},  // flash aliased at 0 when booting from it
    {"flash", m3::kFlashBase, m3::kFlashSize},
    {"ram", m3::kSramBase, m3::kSramSize},
    {"ram", m3::kSramBitbandBase, m3::kSramSize* kBitbandWordsPerByte},
    {"ram", kPeripheralBase, kPeripheralSize},
    {"ram", kPeripheralBitbandBase, kPeripheralSize* kBitbandWordsPerByte},
    {"ram", kFsmcBank1Base, kFsmcBank1Size},
    {"ram", kFsmcRegistersBase, kFsmcRegistersSize},
    {"ram", kPrivateBusBase, kPrivateBusSize},
};

std::string build() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\"\n"
      "          \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  for (const Region& region : kRegions) {
    // The longest entry, the three lines for flash, stays under 130 characters even with
    // eight-digit numbers, so it fits. Longer text here would be cut off and leave broken XML.
    char line[160];
    // Converted to a string so that the text is compared, not the pointers. Flash alone needs a
    // child element, its block size.
    if (std::string(region.type) == "flash") {
      std::snprintf(line, sizeof line,
                    "  <memory type=\"flash\" start=\"0x%08x\" length=\"0x%x\">\n"
                    "    <property name=\"blocksize\">0x%x</property>\n"
                    "  </memory>\n",
                    region.start, region.length, kFlashPageSize);
    } else {
      std::snprintf(line, sizeof line, "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"/>\n", region.type,
                    region.start, region.length);
    }
    xml += line;
  }
  return xml + "</memory-map>\n";
}

}  // namespace

const std::string& memory_map_xml() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::string xml = build();
  return xml;
}

}  // namespace qor::sim::debug
