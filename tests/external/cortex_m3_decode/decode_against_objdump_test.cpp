// The core's decoder against arm-none-eabi-objdump: whatever objdump
// disassembles from a halfword stream, the core must decode to the same
// instruction, or to undefined where objdump reads beyond ARMv7-M.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decode_comparison.h"
#include "sim/cortex_m3/instruction.h"

namespace {

using qor::sim::m3::decode;
using qor::sim::m3::Op;
using qor::sim::m3::Opcode;
using qor::test::compare_with_objdump;
using qor::test::Comparison;
using qor::test::describe;
using Stream = std::vector<std::uint16_t>;
using Tally = std::map<std::string, std::size_t>;  // differences accepted, by rule

constexpr std::uint32_t kFirstWide = 0xE800;  // hw1[15:11] = 11101: the lowest first halfword of a 32-bit instruction
constexpr std::uint32_t kHalfwords = 0x10000;

bool is_it(std::uint32_t hw) { return (hw & 0xFF00u) == 0xBF00u && (hw & 0xFu) != 0; }

// Mismatches listed on failure; QOR_DECODE_SHOWN lists more.
std::size_t shown_mismatches() {
  const char* value = std::getenv("QOR_DECODE_SHOWN");
  return value != nullptr ? std::strtoul(value, nullptr, 10) : 40;
}

void expect_agreement(const Stream& stream, Tally& tally) {
  const Comparison comparison = compare_with_objdump(stream, decode);
  EXPECT_TRUE(comparison.mismatches.empty()) << describe(comparison, shown_mismatches());
  for (const auto& [rule, count] : comparison.accepted) tally[rule] += count;
}

void print(const Tally& tally) {
  for (const auto& [rule, count] : tally) std::printf("  accepted: %-70s %zu\n", rule.c_str(), count);
}

void expect_agreement(const Stream& stream) {
  Tally tally;
  expect_agreement(stream, tally);
  print(tally);
}

// Every 16-bit encoding but IT, in order.
Stream sixteen_bit_instructions() {
  Stream stream;
  for (std::uint32_t hw = 0; hw < kFirstWide; ++hw) {
    if (!is_it(hw)) stream.push_back(static_cast<std::uint16_t>(hw));
  }
  return stream;
}

// Each instruction after an IT that covers it. The IT instructions cycle
// through all 240 encodings (15 masks for each first condition), each
// followed by as many instructions as its block holds.
Stream inside_it_blocks(const Stream& instructions) {
  Stream stream;
  std::size_t next = 0;
  for (std::uint32_t block = 0; next < instructions.size(); ++block) {
    const std::uint32_t condition = (block / 15) % 16;
    const std::uint32_t mask = block % 15 + 1;
    stream.push_back(static_cast<std::uint16_t>(0xBF00u | condition << 4 | mask));
    const unsigned length = 4 - static_cast<unsigned>(__builtin_ctz(mask));
    for (unsigned slot = 0; slot < length; ++slot) {
      const std::uint16_t hw1 = instructions[next % instructions.size()];
      stream.push_back(hw1);
      if (qor::sim::m3::is_wide(hw1)) stream.push_back(instructions[(next + 1) % instructions.size()]);
      next += qor::sim::m3::is_wide(hw1) ? 2 : 1;
    }
  }
  return stream;
}

// Second halfwords: uniform, or with the fixed bits of the encoding groups
// that a uniform sample rarely hits (hw2 = random & ~mask | value).
struct FixedBits {
  std::uint16_t mask;
  std::uint16_t value;
};
constexpr std::array<FixedBits, 8> kSecondHalfwordShapes = {{
    {0x0000, 0x0000},  // anything
    {0xF000, 0xF000},  // data processing (register), MUL, divides: hw2[15:12] = 1111
    {0x0FC0, 0x0000},  // register-offset loads and stores: hw2[11:6] = 000000
    {0x0800, 0x0800},  // imm8 loads and stores with P/U/W
    {0x0F00, 0x0F00},  // LDREX, STREX status = 1111, LDRD Rt2 = PC
    {0xD000, 0x8000},  // branches and miscellaneous control: hw2[15:14] = 10, hw2[12] = 0
    {0x0FE0, 0x0F40},  // LDREXB/H, STREXB/H: hw2[11:5] = 1111 010
    {0x00F0, 0x00F0},  // divides and LDREX B/H: hw2[7:4] = 1111
}};

// Second halfwords per first halfword. QOR_DECODE_SAMPLES raises it for a
// longer run; 65536 takes every second halfword, the whole 32-bit space
// (about two hours under the sanitizers).
std::size_t second_halfword_samples() {
  const char* value = std::getenv("QOR_DECODE_SAMPLES");
  return std::min<std::size_t>(value != nullptr ? std::strtoul(value, nullptr, 10) : 24, kHalfwords);
}

// The 32-bit first halfwords in [first, end), each with a seeded sample of second halfwords.
Stream thirty_two_bit_sample(std::uint32_t first, std::uint32_t end, std::uint32_t seed, std::size_t samples) {
  std::mt19937 random(seed);
  Stream stream;
  for (std::uint32_t hw1 = first; hw1 < end; ++hw1) {
    for (std::size_t i = 0; i < samples; ++i) {
      const FixedBits& shape = kSecondHalfwordShapes[i % kSecondHalfwordShapes.size()];
      const auto hw2 = samples == kHalfwords
                           ? static_cast<std::uint16_t>(i)
                           : static_cast<std::uint16_t>((random() & ~shape.mask & 0xFFFFu) | shape.value);
      stream.push_back(static_cast<std::uint16_t>(hw1));
      stream.push_back(hw2);
    }
  }
  return stream;
}

TEST(DecodeAgainstObjdump, EverySixteenBitInstruction) { expect_agreement(sixteen_bit_instructions()); }

// Inside an IT block the 16-bit data-processing encodings do not set flags.
TEST(DecodeAgainstObjdump, EverySixteenBitInstructionInsideItBlocks) {
  expect_agreement(inside_it_blocks(sixteen_bit_instructions()));
}

// The 32-bit space in three parts (ctest runs them side by side): hw1 = 11101
// (multiple, dual, exclusive, shifted register, coprocessor), 11110 (immediates,
// branches, control), 11111 (loads, stores, register, multiply, coprocessor).
struct FirstHalfwords {
  const char* name;
  std::uint32_t first;
  std::uint32_t end;
};
constexpr std::array<FirstHalfwords, 3> kFirstHalfwordRanges = {{
    {"E800toEFFF", 0xE800, 0xF000},
    {"F000toF7FF", 0xF000, 0xF800},
    {"F800toFFFF", 0xF800, kHalfwords},
}};

class ThirtyTwoBitSpace : public ::testing::TestWithParam<FirstHalfwords> {};

// In slices of about kSliceInstructions, so that a long run's listings fit in memory.
constexpr std::size_t kSliceInstructions = 1u << 18;

TEST_P(ThirtyTwoBitSpace, SampleOfEveryFirstHalfword) {
  const std::size_t samples = second_halfword_samples();
  const auto slice = static_cast<std::uint32_t>(std::max<std::size_t>(1, kSliceInstructions / samples));
  Tally tally;
  for (std::uint32_t first = GetParam().first; first < GetParam().end; first += slice) {
    const std::uint32_t end = std::min(first + slice, GetParam().end);
    expect_agreement(thirty_two_bit_sample(first, end, 0x5EED + first, samples), tally);
  }
  print(tally);
}

TEST_P(ThirtyTwoBitSpace, InsideItBlocks) {
  expect_agreement(inside_it_blocks(thirty_two_bit_sample(GetParam().first, GetParam().end, 0xB10C, 2)));
}

INSTANTIATE_TEST_SUITE_P(DecodeAgainstObjdump, ThirtyTwoBitSpace, ::testing::ValuesIn(kFirstHalfwordRanges),
                         [](const auto& info) { return std::string(info.param.name); });

// All second halfwords of the first halfwords whose instructions are chosen
// by small fields of the second: hints, barriers, MRS, MSR, table branches
// and byte/halfword exclusives, immediate and register loads.
class DenseSecondHalfwords : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(DenseSecondHalfwords, EverySecondHalfword) {
  Stream stream;
  for (std::uint32_t hw2 = 0; hw2 < kHalfwords; ++hw2) {
    stream.push_back(GetParam());
    stream.push_back(static_cast<std::uint16_t>(hw2));
  }
  expect_agreement(stream);
}

INSTANTIATE_TEST_SUITE_P(DecodeAgainstObjdump, DenseSecondHalfwords,
                         ::testing::Values(0xF3AF, 0xF3BF, 0xF3EF, 0xF381, 0xE8D1, 0xE8C1, 0xF851),
                         [](const auto& info) {
                           char name[8];
                           std::snprintf(name, sizeof name, "%04X", info.param);
                           return std::string(name);
                         });

// Hand-picked encodings, one or more per encoding table (the two branches
// whose targets are worked out by hand sit at 0x1008 and 0x100C), and the ones longer sweeps found.
TEST(DecodeAgainstObjdump, ReferenceVectors) {
  const Stream stream = {
      // branches (BL to itself, BL +0, the two wrapping targets, B.W, BEQ.W, CBZ, BEQ)
      0xF7FF,
      0xFFFE,
      0xF000,
      0xF800,
      0xF3FF,
      0xD7FF,
      0xF400,
      0xD000,
      0xF000,
      0xB800,
      0xF43F,
      0xAFFE,
      0xB108,
      0xD0FE,
      // modified immediates
      0xF04F,
      0x5200,
      0xF04F,
      0x31FF,
      0xF04F,
      0x21FF,
      0xF04F,
      0x11FF,
      0xF44F,
      0x7080,
      // shifted registers
      0xEA4F,
      0x0030,
      0xEA4F,
      0x7031,
      0x0808,
      0x1008,
      0xEB41,
      0x1062,
      0xEBB0,
      0x0FC1,
      // plain immediates, bit fields, saturation
      0xF2AF,
      0x000C,
      0xF64A,
      0x30CD,
      0xF2C1,
      0x2034,
      0xF3C1,
      0x00C4,
      0xF361,
      0x00C7,
      0xF36F,
      0x100B,
      0xF321,
      0x00CF,
      0xF381,
      0x008F,
      // register data processing and extends
      0xFA91,
      0xF0A1,
      0xFA99,
      0xF889,
      0xFAB1,
      0xF081,
      0xFA0F,
      0xF081,
      0xFA5F,
      0xF0B1,
      0xB248,
      0xB288,
      // special registers and barriers
      0xF3EF,
      0x8014,
      0xF3EF,
      0x8003,
      0xF380,
      0x8810,
      0xF380,
      0x8811,
      0xF380,
      0x8812,
      0xF380,
      0x8813,
      0xF380,
      0x8814,
      0xF380,
      0x8808,
      0xF380,
      0x8809,
      0xF3BF,
      0x8F4F,
      0xF3BF,
      0x8F5F,
      0xF3BF,
      0x8F6F,
      0xF3BF,
      0x8F2F,
      // table branches
      0xE8D0,
      0xF001,
      0xE8D0,
      0xF011,
      // multiplies and divides
      0x4348,
      0xFB01,
      0xF002,
      0xFB01,
      0x3002,
      0xFB01,
      0x3012,
      0xFB82,
      0x0103,
      0xFBA2,
      0x0103,
      0xFBC2,
      0x0103,
      0xFBE2,
      0x0103,
      0xFB91,
      0xF0F2,
      0xFBB1,
      0xF0F2,
      // single loads and stores, hints
      0xF851,
      0x0022,
      0xF85F,
      0x0004,
      0xF850,
      0x1C10,
      0xF850,
      0x1E08,
      0xF821,
      0x0E04,
      0xF850,
      0x1F04,
      0xF801,
      0x0D01,
      0xF850,
      0x1B04,
      0xF890,
      0xF000,
      0xF990,
      0xF000,
      0xF85D,
      0xFB04,
      0xF84D,
      0x8D04,
      0xF85D,
      0x8B04,
      // dual and exclusive
      0xE9D0,
      0x2302,
      0xE8E0,
      0x2302,
      0xE972,
      0x0102,
      0xE9DF,
      0x0102,
      0xE851,
      0x0F01,
      0xE841,
      0x0200,
      0xE8D1,
      0x0F4F,
      // multiple
      0xC803,
      0xB5F0,
      0xBDF0,
      0xE890,
      0x0006,
      0xE92D,
      0x4FF0,
      0xE930,
      0x0006,
      0xE8BD,
      0x8010,
      // IT blocks with their instructions; the same 16-bit encodings outside
      0xBF0C,
      0x1840,
      0x2001,
      0xBFA1,
      0x1840,
      0x4200,
      0x0088,
      0x4770,
      0xBFCA,
      0xBF00,
      0xBF00,
      0xBF00,
      0x1840,
      0x2001,
      0x461A,
      0xEB10,
      0x0001,
      // state, SVC, BKPT and what a Cortex-M3 lacks: SETEND, HLT, CPS.W, SUBS PC, LR, BLX immediate, VMOV, LDC
      0xB673,
      0xB662,
      0xB672,
      0xB661,
      0xB671,
      0xBEAB,
      0xDF42,
      0xB650,
      0xBAA0,
      0xF3AF,
      0x8620,
      0xF3DE,
      0x8F04,
      0xF000,
      0xE800,
      0xEE00,
      0x0A10,
      0xED90,
      0x0100,
      // found by the whole-space sweep: ARMv8-M's SG, an UNPREDICTABLE LDRD from PC with writeback here;
      // objdump's DCPS0, an SMC-space encoding
      0xE97F,
      0xE97F,
      0xF78F,
      0x8000,
  };
  expect_agreement(stream);
}

// The comparison itself: a decoder that gets one instruction wrong, or its
// width, is reported with the encoding and both texts.
Op adds_as_subs(std::uint16_t hw1, std::uint16_t hw2, bool in_it) {
  Op op = decode(hw1, hw2, in_it);
  if (hw1 == 0x1840) op.opcode = Opcode::kSub;
  return op;
}
Op nop_as_wide(std::uint16_t hw1, std::uint16_t hw2, bool in_it) {
  Op op = decode(hw1, hw2, in_it);
  if (hw1 == 0xBF00) op.size = 4;
  return op;
}

TEST(DecodeAgainstObjdump, ReportsEveryDisagreement) {
  const Stream stream = {0x4608, 0x1840, 0xBF00};
  const Comparison wrong_op = compare_with_objdump(stream, adds_as_subs);
  ASSERT_EQ(wrong_op.mismatches.size(), 1u) << describe(wrong_op, shown_mismatches());
  EXPECT_EQ(wrong_op.mismatches[0].address, 0x1002u);
  EXPECT_EQ(wrong_op.mismatches[0].objdump, "adds\tr0, r0, r1");
  EXPECT_EQ(wrong_op.mismatches[0].ours, "subs r0, r0, r1");
  EXPECT_NE(describe(wrong_op, shown_mismatches()).find("1840"), std::string::npos);

  const Comparison wrong_width = compare_with_objdump(stream, nop_as_wide);
  ASSERT_EQ(wrong_width.mismatches.size(), 1u) << describe(wrong_width, shown_mismatches());
  EXPECT_EQ(wrong_width.mismatches[0].address, 0x1004u);
}

}  // namespace
