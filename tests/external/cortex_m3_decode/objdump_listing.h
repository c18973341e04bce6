#pragma once
// What arm-none-eabi-objdump makes of a raw stream of Thumb halfwords.

#include <cstdint>
#include <string>
#include <vector>

namespace qor::test {

struct ObjdumpLine {
  std::uint32_t address = 0;
  std::string text;     // mnemonic and operands, as printed
  std::string comment;  // what follows '@', without it
};

// Disassembles `halfwords` (little-endian, the first at `base`) with
// objdump -D -b binary -marm -M force-thumb. Throws std::runtime_error naming
// the command when objdump cannot be run or fails.
std::vector<ObjdumpLine> objdump_listing(const std::vector<std::uint16_t>& halfwords, std::uint32_t base);

}  // namespace qor::test
