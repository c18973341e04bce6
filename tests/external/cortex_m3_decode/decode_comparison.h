#pragma once
// Our decoder against objdump on a halfword stream, instruction by
// instruction, after a small explicit normalisation of both texts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/cortex_m3/instruction.h"

namespace qor::test {

using Decoder = sim::m3::Op (*)(std::uint16_t hw1, std::uint16_t hw2, bool in_it_block);

struct Mismatch {
  std::uint32_t address = 0;
  std::uint16_t hw1 = 0;
  std::uint16_t hw2 = 0;
  bool wide = false;
  std::string objdump;  // as objdump printed it (empty: objdump has no instruction there)
  std::string ours;
};

struct Comparison {
  std::size_t instructions = 0;
  std::vector<Mismatch> mismatches;
  // Differences accepted, by the rule that accepts them: objdump's superset
  // of ARMv7-M, should-be bits, objdump's other names for the same thing.
  std::map<std::string, std::size_t> accepted;
};

// Stream base address, where objdump is told the stream starts.
inline constexpr std::uint32_t kStreamBase = 0x1000;

// Decodes the stream (its first halfword at kStreamBase, outside any IT block)
// with `decoder` and with objdump, and compares every instruction.
Comparison compare_with_objdump(const std::vector<std::uint16_t>& halfwords, Decoder decoder);

// The first `limit` mismatches, one a line: encoding, objdump's text, ours.
std::string describe(const Comparison& comparison, std::size_t limit);

// The spelling both texts are compared in: comment gone, whitespace single,
// r10-r12 by number, numbers in decimal, APSR for objdump's CPSR, and the
// two-operand forms of data processing ("adds r0, r1") with Rd written twice.
std::string normalise(const std::string& text);

}  // namespace qor::test
