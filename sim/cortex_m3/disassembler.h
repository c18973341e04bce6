#pragma once
// Text of a decoded instruction in the unified assembler syntax, spelled as
// GNU objdump spells Thumb code, for listings and the core's fault reports.

#include <cstdint>
#include <string>

#include "sim/cortex_m3/instruction.h"

namespace qor::sim::m3 {

// The condition an instruction takes from its IT block; outside a block, kOutsideItBlock.
inline constexpr std::uint8_t kOutsideItBlock = 0xFF;

// The instruction at `address`: mnemonic with its flag, condition and width
// suffixes, then its operands; branch targets and literal addresses are
// absolute, and a trailing "@ ..." comment gives computed addresses.
// Undefined and coprocessor encodings print as "<undefined>" and
// "<coprocessor>". it_condition is what the enclosing IT block gives it.
std::string disassemble(const Op& op, std::uint32_t address, std::uint8_t it_condition = kOutsideItBlock);

// Follows IT blocks through a stream of instructions as ITSTATE advances, so
// that each one is decoded (in_block) and printed (condition) in its context.
class ItBlockTracker {
 public:
  bool in_block() const { return state_ != 0; }
  // The condition of the next instruction, or kOutsideItBlock.
  std::uint8_t condition() const { return in_block() ? static_cast<std::uint8_t>(state_ >> 4) : kOutsideItBlock; }
  // Moves past `op`, the instruction just decoded in the current context.
  void advance(const Op& op);

 private:
  std::uint8_t state_ = 0;  // ITSTATE: condition in [7:4], the rest of the mask in [3:0]
};

}  // namespace qor::sim::m3
