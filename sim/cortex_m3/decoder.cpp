// Thumb and Thumb-2 decoding for the ARMv7-M base architecture (Cortex-M3:
// no DSP, no floating point). Two pattern tables, one per instruction width,
// map the fixed bits of each encoding class to the form that decodes its
// operands; the build refuses two rows that match one instruction. Encodings
// that the architecture leaves to the DSP extension, to the A profile or to
// coprocessors decode as undefined or coprocessor instructions, which take
// the UsageFault path.

#include <array>

#include "sim/cortex_m3/arch.h"
#include "sim/cortex_m3/instruction.h"

namespace qor::sim::m3 {
namespace {

// Both ends are inclusive and the field is moved down to bit 0. The span must stay below 32 bits,
// since a full-width span would shift 1u by 32, which is undefined in C++.
constexpr unsigned bits(std::uint32_t value, unsigned high, unsigned low) {
  return (value >> low) & ((1u << (high - low + 1)) - 1u);
}
constexpr bool bit(std::uint32_t value, unsigned n) { return (value >> n) & 1u; }
// Flipping the sign bit and then subtracting it spreads it upwards without a branch. The value
// must have no bits above width. With width 9, 0x1FE becomes 0x0FE and then -2, while 0x0FE
// becomes 0x1FE and returns to 0x0FE.
constexpr std::uint32_t sign_extend(std::uint32_t value, unsigned width) {
  const std::uint32_t sign = 1u << (width - 1);
  return (value ^ sign) - sign;
}
// Narrows without masking, so the argument must already be a field of at most 4 bits.
constexpr std::uint8_t reg(std::uint32_t value) { return static_cast<std::uint8_t>(value); }

// A rejected encoding gets a fresh Op instead of the partly filled one, so no operands of a failed
// decode reach the caller. The size is kept: 2 or 4 bytes.
Op undefined(std::uint8_t size) {
  Op op;
  op.size = size;
  op.opcode = Opcode::kUndefined;
  return op;
}

// The base cycles and pipeline kind come from the opcode's row when decoding ends.
Op make(Opcode opcode, std::uint8_t size) {
  Op op;
  op.opcode = opcode;
  op.size = size;
  return op;
}

// DecodeImmShift: the shift of a register operand given by type and imm5.
void set_imm_shift(Op& op, unsigned type, unsigned imm5) {
  switch (type) {
    case 0:
      op.shift = Shift::kLsl;
      op.shift_amount = static_cast<std::uint8_t>(imm5);
      break;
    // A right shift by 0 would be redundant with LSL #0, so imm5 of 0 stands for a shift by 32
    // here and in the ASR case.
    case 1:
      op.shift = Shift::kLsr;
      op.shift_amount = static_cast<std::uint8_t>(imm5 == 0 ? 32 : imm5);
      break;
    case 2:
      op.shift = Shift::kAsr;
      op.shift_amount = static_cast<std::uint8_t>(imm5 == 0 ? 32 : imm5);
      break;
    default:
      // ROR #0 encodes RRX, a rotate right by one bit through the carry flag, hence the amount of
      // 1.
      op.shift = imm5 == 0 ? Shift::kRrx : Shift::kRor;
      op.shift_amount = static_cast<std::uint8_t>(imm5 == 0 ? 1 : imm5);
      break;
  }
}

// ThumbExpandImm: the 32-bit constant of a modified immediate. A rotated form
// sets the carry of the logical operations to its bit 31.
bool expand_imm(std::uint32_t imm12, std::uint32_t& value, bool& rotated) {
  // A false result means a replicated form with a zero byte, and the caller must turn it into an
  // undefined instruction.
  const std::uint32_t byte = imm12 & 0xFFu;
  rotated = false;
  // With the top two bits clear, bits 9:8 choose how the byte is replicated. For byte 0xAB the
  // results are 0x000000AB, 0x00AB00AB, 0xAB00AB00 and 0xABABABAB. None of them counts as rotated.
  if (bits(imm12, 11, 10) == 0) {
    switch (bits(imm12, 9, 8)) {
      case 0:
        value = byte;
        return true;
      case 1:
        value = byte << 16 | byte;
        return byte != 0;
      case 2:
        value = byte << 24 | byte << 8;
        return byte != 0;
      default:
        value = byte << 24 | byte << 16 | byte << 8 | byte;
        return byte != 0;
    }
  }
  // The top bit of a rotated byte is implied to be 1, which frees bit 7 of imm12 to be the lowest
  // bit of the rotation. For imm12 0x4FF the byte is 0xFF and the rotation 9, giving 0x7F800000.
  const std::uint32_t unrotated = 0x80u | (imm12 & 0x7Fu);
  const unsigned rotation = bits(imm12, 11, 7);
  // Bits 11:10 are not both 0 here, so the rotation is 8 to 31 and neither shift count can reach
  // 32, which would be undefined.
  value = (unrotated >> rotation) | (unrotated << (32 - rotation));
  rotated = true;
  return true;
}

// ---- the pattern tables ----

// Decodes the operands of one encoding class; hw2 is 0 for a 16-bit instruction.
using Form = Op (*)(std::uint16_t hw1, std::uint16_t hw2, bool in_it);

// One row of a pattern table: the instruction's bits as written in the
// architecture's encoding diagrams, '0' and '1' fixed, any other letter an
// operand bit, spaces ignored (a 32-bit row is hw1, a space, hw2).
struct Encoding {
  consteval Encoding(const char* pattern, Form decode_form) : form(decode_form) {
    for (const char* p = pattern; *p != '\0'; ++p) {
      if (*p == ' ') continue;
      mask = mask << 1 | (*p == '0' || *p == '1' ? 1u : 0u);
      value = value << 1 | (*p == '1' ? 1u : 0u);
      ++width;
    }
  }
  constexpr bool matches(std::uint32_t instruction) const { return (instruction & mask) == value; }
  std::uint32_t mask = 0;
  std::uint32_t value = 0;
  unsigned width = 0;
  Form form;
};

// True when every row has `width` bits and no instruction matches two rows.
template <std::size_t N>
consteval bool well_formed(const Encoding (&rows)[N], unsigned width) {
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].width != width) return false;
    for (std::size_t j = i + 1; j < N; ++j) {
      if (((rows[i].value ^ rows[j].value) & rows[i].mask & rows[j].mask) == 0) return false;
    }
  }
  return true;
}

// ---- 16-bit encodings ----
// Each form decodes the operands of the rows that name it; hw2 is unused.

// LSL/LSR/ASR Rd, Rm, #imm5; LSL #0 is MOVS Rd, Rm.
Op shift_immediate16(std::uint16_t hw, std::uint16_t, bool in_it) {
  Op op = make(Opcode::kMov, 2);
  op.rd = reg(bits(hw, 2, 0));
  op.rm = reg(bits(hw, 5, 3));
  op.setflags = !in_it;
  set_imm_shift(op, bits(hw, 12, 11), bits(hw, 10, 6));
  return op;
}

// ADD/SUB Rd, Rn, Rm and ADD/SUB Rd, Rn, #imm3.
Op add_subtract16(std::uint16_t hw, std::uint16_t, bool in_it) {
  Op op = make(bit(hw, 9) ? Opcode::kSub : Opcode::kAdd, 2);
  op.rd = reg(bits(hw, 2, 0));
  op.rn = reg(bits(hw, 5, 3));
  op.setflags = !in_it;
  if (bit(hw, 10)) {
    op.with_imm = true;
    op.imm = bits(hw, 8, 6);
  } else {
    op.rm = reg(bits(hw, 8, 6));
  }
  return op;
}

// MOV/CMP/ADD/SUB Rdn, #imm8; CMP sets the flags inside an IT block too.
Op immediate8_16(std::uint16_t hw, std::uint16_t, bool in_it) {
  static constexpr std::array<Opcode, 4> kImm8 = {Opcode::kMov, Opcode::kCmp, Opcode::kAdd, Opcode::kSub};
  const auto rdn = reg(bits(hw, 10, 8));
  Op op = make(kImm8[bits(hw, 12, 11)], 2);
  op.with_imm = true;
  op.imm = bits(hw, 7, 0);
  op.setflags = op.opcode == Opcode::kCmp || !in_it;
  if (op.opcode != Opcode::kCmp) op.rd = rdn;
  if (op.opcode != Opcode::kMov) op.rn = rdn;
  return op;
}

Op data_processing16(std::uint16_t hw, std::uint16_t, bool in_it) {
  static constexpr std::array<Opcode, 16> kOps = {Opcode::kAnd,    Opcode::kEor, Opcode::kLslReg, Opcode::kLsrReg,
                                                  Opcode::kAsrReg, Opcode::kAdc, Opcode::kSbc,    Opcode::kRorReg,
                                                  Opcode::kTst,    Opcode::kRsb, Opcode::kCmp,    Opcode::kCmn,
                                                  Opcode::kOrr,    Opcode::kMul, Opcode::kBic,    Opcode::kMvn};
  const unsigned which = bits(hw, 9, 6);
  const auto rdn = reg(bits(hw, 2, 0));
  const auto rm = reg(bits(hw, 5, 3));
  Op op = make(kOps[which], 2);
  const bool compare = op.opcode == Opcode::kTst || op.opcode == Opcode::kCmp || op.opcode == Opcode::kCmn;
  op.setflags = compare || !in_it;
  switch (op.opcode) {
    case Opcode::kRsb:  // NEG: Rd = 0 - Rn
      op.rd = rdn;
      op.rn = rm;
      op.with_imm = true;
      op.imm = 0;
      break;
    case Opcode::kMul:  // Rdm = Rn * Rdm
      op.rd = rdn;
      op.rn = rm;
      op.rm = rdn;
      break;
    case Opcode::kMvn:
      op.rd = rdn;
      op.rm = rm;
      break;
    case Opcode::kLslReg:
    case Opcode::kLsrReg:
    case Opcode::kAsrReg:
    case Opcode::kRorReg:
      op.rd = rdn;
      op.rn = rdn;
      op.rm = rm;
      break;
    default:
      if (!compare) op.rd = rdn;
      op.rn = rdn;
      op.rm = rm;
      break;
  }
  return op;
}

// ADD, CMP and MOV of any registers, BX and BLX.
Op special_data_branch(std::uint16_t hw, std::uint16_t, bool) {
  const auto rm = reg(bits(hw, 6, 3));
  const auto rdn = reg(bits(hw, 7, 7) << 3 | bits(hw, 2, 0));
  switch (bits(hw, 9, 8)) {
    case 0: {
      Op op = make(Opcode::kAdd, 2);
      op.rd = rdn;
      op.rn = rdn;
      op.rm = rm;
      return op;
    }
    case 1: {
      Op op = make(Opcode::kCmp, 2);
      op.rn = rdn;
      op.rm = rm;
      op.setflags = true;
      return op;
    }
    case 2: {
      Op op = make(Opcode::kMov, 2);
      op.rd = rdn;
      op.rm = rm;
      return op;
    }
    default: {
      if (bits(hw, 2, 0) != 0) return undefined(2);
      Op op = make(bit(hw, 7) ? Opcode::kBlx : Opcode::kBx, 2);
      op.rm = rm;
      return op;
    }
  }
}

// Rd (or Rt) in bits 10:8, a base register and imm8 * 4.
Op base_plus_imm8_words(Opcode opcode, std::uint16_t hw, std::uint8_t base) {
  Op op = make(opcode, 2);
  op.rd = reg(bits(hw, 10, 8));
  op.rn = base;
  op.with_imm = true;
  op.imm = bits(hw, 7, 0) * 4;
  return op;
}

// LDR Rt, [PC, #imm8 * 4].
Op load_literal16(std::uint16_t hw, std::uint16_t, bool) { return base_plus_imm8_words(Opcode::kLdr, hw, kPc); }

// Loads and stores of [Rn, Rm].
Op load_store_register16(std::uint16_t hw, std::uint16_t, bool) {
  static constexpr std::array<Opcode, 8> kOps = {Opcode::kStr, Opcode::kStrh, Opcode::kStrb, Opcode::kLdrsb,
                                                 Opcode::kLdr, Opcode::kLdrh, Opcode::kLdrb, Opcode::kLdrsh};
  Op op = make(kOps[bits(hw, 11, 9)], 2);
  op.rd = reg(bits(hw, 2, 0));
  op.rn = reg(bits(hw, 5, 3));
  op.rm = reg(bits(hw, 8, 6));
  return op;
}

// Loads and stores of [Rn, #imm5] scaled by the size: words 011 0, bytes 011 1, halfwords 100 0.
Op load_store_immediate16(std::uint16_t hw, std::uint16_t, bool) {
  const bool load = bit(hw, 11);
  const std::uint32_t imm5 = bits(hw, 10, 6);
  Opcode opcode;
  std::uint32_t offset;
  switch (bits(hw, 15, 12)) {
    case 0b0110:
      opcode = load ? Opcode::kLdr : Opcode::kStr;
      offset = imm5 * 4;
      break;
    case 0b0111:
      opcode = load ? Opcode::kLdrb : Opcode::kStrb;
      offset = imm5;
      break;
    default:
      opcode = load ? Opcode::kLdrh : Opcode::kStrh;
      offset = imm5 * 2;
      break;
  }
  Op op = make(opcode, 2);
  op.rd = reg(bits(hw, 2, 0));
  op.rn = reg(bits(hw, 5, 3));
  op.with_imm = true;
  op.imm = offset;
  return op;
}

// LDR/STR Rt, [SP, #imm8 * 4].
Op load_store_sp16(std::uint16_t hw, std::uint16_t, bool) {
  return base_plus_imm8_words(bit(hw, 11) ? Opcode::kLdr : Opcode::kStr, hw, kSp);
}

// ADR Rd, label: Align(PC, 4) + imm8 * 4.
Op adr16(std::uint16_t hw, std::uint16_t, bool) {
  Op op = make(Opcode::kAdr, 2);
  op.rd = reg(bits(hw, 10, 8));
  op.imm = bits(hw, 7, 0) * 4;
  return op;
}

// ADD Rd, SP, #imm8 * 4.
Op add_sp16(std::uint16_t hw, std::uint16_t, bool) { return base_plus_imm8_words(Opcode::kAdd, hw, kSp); }

// ADD/SUB SP, SP, #imm7 * 4.
Op adjust_sp16(std::uint16_t hw, std::uint16_t, bool) {
  Op op = make(bit(hw, 7) ? Opcode::kSub : Opcode::kAdd, 2);
  op.rd = kSp;
  op.rn = kSp;
  op.with_imm = true;
  op.imm = bits(hw, 6, 0) * 4;
  return op;
}

Op compare_branch16(std::uint16_t hw, std::uint16_t, bool) {
  Op op = make(bit(hw, 11) ? Opcode::kCbnz : Opcode::kCbz, 2);
  op.rn = reg(bits(hw, 2, 0));
  op.imm = (bits(hw, 9, 9) << 6) | (bits(hw, 7, 3) << 1);
  return op;
}

Op extend16(std::uint16_t hw, std::uint16_t, bool) {
  static constexpr std::array<Opcode, 4> kExtend = {Opcode::kSxth, Opcode::kSxtb, Opcode::kUxth, Opcode::kUxtb};
  Op op = make(kExtend[bits(hw, 7, 6)], 2);
  op.rd = reg(bits(hw, 2, 0));
  op.rm = reg(bits(hw, 5, 3));
  return op;
}

Op push_pop16(std::uint16_t hw, std::uint16_t, bool) {
  const bool pop = bit(hw, 11);
  Op op = make(pop ? Opcode::kLdm : Opcode::kStm, 2);
  op.rn = kSp;
  op.wback = true;
  op.index = !pop;  // PUSH is STMDB SP!
  op.add = pop;
  op.registers = static_cast<std::uint16_t>(bits(hw, 7, 0) | (bit(hw, 8) ? (pop ? 1u << kPc : 1u << kLr) : 0u));
  if (op.registers == 0) return undefined(2);
  return op;
}

Op change_processor_state16(std::uint16_t hw, std::uint16_t, bool) {
  Op op = make(Opcode::kCps, 2);
  op.imm = bits(hw, 2, 0);   // I (bit 1) and F (bit 0); bit 2 must be 0
  op.setflags = bit(hw, 4);  // 1: disable (CPSID)
  if (bit(hw, 2) || (op.imm & 3u) == 0) return undefined(2);
  return op;
}

Op reverse16(std::uint16_t hw, std::uint16_t, bool) {
  static constexpr std::array<Opcode, 4> kReverse = {Opcode::kRev, Opcode::kRev16, Opcode::kUndefined, Opcode::kRevsh};
  const Opcode opcode = kReverse[bits(hw, 7, 6)];
  if (opcode == Opcode::kUndefined) return undefined(2);
  Op op = make(opcode, 2);
  op.rd = reg(bits(hw, 2, 0));
  op.rm = reg(bits(hw, 5, 3));
  return op;
}

// BKPT, UDF and SVC: an 8-bit immediate.
template <Opcode K>
Op immediate_only16(std::uint16_t hw, std::uint16_t, bool) {
  Op op = make(K, 2);
  op.imm = bits(hw, 7, 0);
  return op;
}

// The hints NOP, YIELD, WFE, WFI and SEV; the unallocated ones execute as NOP.
constexpr std::array<Opcode, 5> kHints = {Opcode::kNop, Opcode::kYield, Opcode::kWfe, Opcode::kWfi, Opcode::kSev};

Op it_hint16(std::uint16_t hw, std::uint16_t, bool) {
  const unsigned mask = bits(hw, 3, 0);
  if (mask != 0) {
    Op op = make(Opcode::kIt, 2);
    op.cond = static_cast<std::uint8_t>(bits(hw, 7, 4));
    op.registers = static_cast<std::uint16_t>(mask);
    return op;
  }
  const unsigned hint = bits(hw, 7, 4);
  Op op = make(hint < kHints.size() ? kHints[hint] : Opcode::kNop, 2);
  op.imm = hint;
  return op;
}

Op load_store_multiple16(std::uint16_t hw, std::uint16_t, bool) {
  const bool load = bit(hw, 11);
  const auto rn = reg(bits(hw, 10, 8));
  Op op = make(load ? Opcode::kLdm : Opcode::kStm, 2);
  op.rn = rn;
  op.registers = static_cast<std::uint16_t>(bits(hw, 7, 0));
  if (op.registers == 0) return undefined(2);
  // LDMIA writes back only when the base is not in the list.
  op.wback = !load || !((op.registers >> rn) & 1u);
  op.index = false;
  op.add = true;
  return op;
}

Op conditional_branch16(std::uint16_t hw, std::uint16_t, bool) {
  Op op = make(Opcode::kB, 2);
  op.cond = static_cast<std::uint8_t>(bits(hw, 11, 8));
  op.imm = sign_extend(bits(hw, 7, 0) << 1, 9);
  return op;
}

Op branch16(std::uint16_t hw, std::uint16_t, bool) {
  Op op = make(Opcode::kB, 2);
  op.imm = sign_extend(bits(hw, 10, 0) << 1, 12);
  return op;
}

// The 16-bit encodings by their fixed bits (x: an operand bit); a halfword no
// row matches is undefined.
constexpr Encoding kEncodings16[] = {
    {"00000xxxxxxxxxxx", shift_immediate16},  // LSL #imm5
    {"00001xxxxxxxxxxx", shift_immediate16},  // LSR #imm5
    {"00010xxxxxxxxxxx", shift_immediate16},  // ASR #imm5
    {"00011xxxxxxxxxxx", add_subtract16},     // ADD/SUB register or #imm3
    {"001xxxxxxxxxxxxx", immediate8_16},      // MOV/CMP/ADD/SUB #imm8
    {"010000xxxxxxxxxx", data_processing16},
    {"010001xxxxxxxxxx", special_data_branch},
    {"01001xxxxxxxxxxx", load_literal16},
    {"0101xxxxxxxxxxxx", load_store_register16},
    {"011xxxxxxxxxxxxx", load_store_immediate16},  // words and bytes
    {"1000xxxxxxxxxxxx", load_store_immediate16},  // halfwords
    {"1001xxxxxxxxxxxx", load_store_sp16},
    {"10100xxxxxxxxxxx", adr16},
    {"10101xxxxxxxxxxx", add_sp16},
    {"10110000xxxxxxxx", adjust_sp16},
    {"1011x0x1xxxxxxxx", compare_branch16},
    {"10110010xxxxxxxx", extend16},
    {"1011x10xxxxxxxxx", push_pop16},
    {"10110110011x0xxx", change_processor_state16},
    {"10111010xxxxxxxx", reverse16},
    {"10111110xxxxxxxx", immediate_only16<Opcode::kBkpt>},
    {"10111111xxxxxxxx", it_hint16},
    {"1100xxxxxxxxxxxx", load_store_multiple16},
    {"11010xxxxxxxxxxx", conditional_branch16},  // conditions 0000-0111
    {"110110xxxxxxxxxx", conditional_branch16},  // 1000-1011
    {"1101110xxxxxxxxx", conditional_branch16},  // 1100-1101
    {"11011110xxxxxxxx", immediate_only16<Opcode::kUdf>},
    {"11011111xxxxxxxx", immediate_only16<Opcode::kSvc>},
    {"11100xxxxxxxxxxx", branch16},
};
static_assert(well_formed(kEncodings16, 16), "a 16-bit row of the wrong width, or two rows that match one halfword");

// ---- 32-bit encodings ----

// ORN and TEQ have no 16-bit form, and the 16-bit RSB is NEG: their 32-bit forms go without ".w".
bool has_narrow_form(Opcode opcode) {
  return opcode != Opcode::kOrn && opcode != Opcode::kTeq && opcode != Opcode::kRsb;
}

Op load_store_multiple32(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const unsigned mode = bits(hw1, 8, 7);
  if (mode != 0b01 && mode != 0b10) return undefined(4);  // SRS/RFE: A profile only
  const bool load = bit(hw1, 4);
  Op op = make(load ? Opcode::kLdm : Opcode::kStm, 4);
  op.rn = reg(bits(hw1, 3, 0));
  op.wback = bit(hw1, 5);
  op.index = mode == 0b10;  // decrement before
  op.add = mode == 0b01;
  op.registers = hw2;
  op.wide = op.add;  // only LDMIA/STMIA have 16-bit forms
  return op;
}

Op dual_exclusive_table(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const bool p = bit(hw1, 8), u = bit(hw1, 7), w = bit(hw1, 5), l = bit(hw1, 4);
  const auto rn = reg(bits(hw1, 3, 0));
  const auto rt = reg(bits(hw2, 15, 12));
  if (!p && !w) {
    if (!u) {  // LDREX / STREX with imm8 * 4
      Op op = make(l ? Opcode::kLdrex : Opcode::kStrex, 4);
      op.rn = rn;
      op.rd = rt;
      op.with_imm = true;
      op.imm = bits(hw2, 7, 0) * 4;
      if (!l) op.ra = reg(bits(hw2, 11, 8));
      return op;
    }
    const unsigned op3 = bits(hw2, 7, 4);
    if (l && op3 <= 1) {
      Op op = make(op3 == 0 ? Opcode::kTbb : Opcode::kTbh, 4);
      op.rn = rn;
      op.rm = reg(bits(hw2, 3, 0));
      return op;
    }
    if (op3 != 0b0100 && op3 != 0b0101) return undefined(4);  // LDREXD/STREXD: not in ARMv7-M
    const bool half = op3 == 0b0101;
    Opcode opcode = l ? (half ? Opcode::kLdrexh : Opcode::kLdrexb) : (half ? Opcode::kStrexh : Opcode::kStrexb);
    Op op = make(opcode, 4);
    op.rn = rn;
    op.rd = rt;
    op.with_imm = true;
    if (!l) op.ra = reg(bits(hw2, 3, 0));
    return op;
  }
  Op op = make(l ? Opcode::kLdrd : Opcode::kStrd, 4);
  op.rn = rn;
  op.rd = rt;
  op.ra = reg(bits(hw2, 11, 8));
  op.with_imm = true;
  op.imm = bits(hw2, 7, 0) * 4;
  op.index = p;
  op.add = u;
  op.wback = w;
  return op;
}

// The operation of a 32-bit data-processing op4, shared by the shifted-register and
// modified-immediate forms; kUndefined where the encoding is not allocated.
Opcode data_processing_opcode(unsigned op4, bool test, bool rn_is_pc) {
  // Register fields of 15 act as opcode bits here. Rd of 15 with S set turns AND, EOR, ADD and SUB
  // into TST, TEQ, CMN and CMP; Rn of 15 turns ORR and ORN into MOV and MVN. The callers then put
  // kNoRegister in such a field, so that nobody reads it as PC.
  switch (op4) {
    case 0b0000:
      return test ? Opcode::kTst : Opcode::kAnd;
    case 0b0001:
      return Opcode::kBic;
    case 0b0010:
      return rn_is_pc ? Opcode::kMov : Opcode::kOrr;
    case 0b0011:
      return rn_is_pc ? Opcode::kMvn : Opcode::kOrn;
    case 0b0100:
      return test ? Opcode::kTeq : Opcode::kEor;
    case 0b1000:
      return test ? Opcode::kCmn : Opcode::kAdd;
    case 0b1010:
      return Opcode::kAdc;
    case 0b1011:
      return Opcode::kSbc;
    case 0b1101:
      return test ? Opcode::kCmp : Opcode::kSub;
    case 0b1110:
      return Opcode::kRsb;
    default:
      return Opcode::kUndefined;
  }
}

Op data_processing_shifted(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const unsigned op4 = bits(hw1, 8, 5);
  const bool s = bit(hw1, 4);
  const auto rn = reg(bits(hw1, 3, 0));
  const auto rd = reg(bits(hw2, 11, 8));
  Op op = make(Opcode::kUndefined, 4);
  op.setflags = s;
  op.rn = rn;
  op.rd = rd;
  op.rm = reg(bits(hw2, 3, 0));
  set_imm_shift(op, bits(hw2, 5, 4), bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6));
  const bool test = rd == kPc && s;
  op.opcode = data_processing_opcode(op4, test, rn == kPc);
  if (op.opcode == Opcode::kUndefined) return undefined(4);  // PKHBT/PKHTB and unallocated
  op.wide = has_narrow_form(op.opcode);
  if (op.opcode == Opcode::kMov || op.opcode == Opcode::kMvn) op.rn = kNoRegister;
  // Only the compare forms drop Rd; another flag-setting op with Rd = PC
  // (unpredictable) writes the PC, as its immediate form does.
  if (op.opcode == Opcode::kTst || op.opcode == Opcode::kTeq || op.opcode == Opcode::kCmp ||
      op.opcode == Opcode::kCmn) {
    op.rd = kNoRegister;
  }
  return op;
}

Op data_processing_modified_imm(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const unsigned op4 = bits(hw1, 8, 5);
  const bool s = bit(hw1, 4);
  const auto rn = reg(bits(hw1, 3, 0));
  const auto rd = reg(bits(hw2, 11, 8));
  const std::uint32_t imm12 = bits(hw1, 10, 10) << 11 | bits(hw2, 14, 12) << 8 | bits(hw2, 7, 0);
  Op op = make(Opcode::kUndefined, 4);
  bool rotated = false;
  if (!expand_imm(imm12, op.imm, rotated)) return undefined(4);
  op.with_imm = true;
  op.setflags = s;
  op.rn = rn;
  op.rd = rd;
  const bool test = rd == kPc && s;
  op.opcode = data_processing_opcode(op4, test, rn == kPc);
  if (op.opcode == Opcode::kUndefined) return undefined(4);
  const bool logical = op4 < 0b1000;  // AND to EOR; ADD and after are arithmetic
  op.wide = has_narrow_form(op.opcode);
  op.carry_from_imm = logical && rotated;
  if (op.opcode == Opcode::kMov || op.opcode == Opcode::kMvn) op.rn = kNoRegister;
  if (op.opcode == Opcode::kTst || op.opcode == Opcode::kTeq || op.opcode == Opcode::kCmp ||
      op.opcode == Opcode::kCmn) {
    op.rd = kNoRegister;
  }
  return op;
}

Op data_processing_plain_imm(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const unsigned op5 = bits(hw1, 8, 4);
  const auto rn = reg(bits(hw1, 3, 0));
  const auto rd = reg(bits(hw2, 11, 8));
  const std::uint32_t imm12 = bits(hw1, 10, 10) << 11 | bits(hw2, 14, 12) << 8 | bits(hw2, 7, 0);
  const unsigned shift_imm = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
  const unsigned low5 = bits(hw2, 4, 0);
  Op op = make(Opcode::kUndefined, 4);
  op.rd = rd;
  op.rn = rn;
  switch (op5) {
    case 0b00000:
    case 0b01010:
      op.with_imm = true;
      op.imm = imm12;
      if (rn == kPc) {  // ADR.W
        op.opcode = Opcode::kAdr;
        op.add = op5 == 0b00000;
        op.rn = kNoRegister;
      } else {
        op.opcode = op5 == 0b00000 ? Opcode::kAdd : Opcode::kSub;
      }
      op.plain_imm12 = true;
      return op;
    case 0b00100:
    case 0b01100:
      op.opcode = op5 == 0b00100 ? Opcode::kMovw : Opcode::kMovt;
      op.imm = bits(hw1, 3, 0) << 12 | imm12;
      op.rn = kNoRegister;
      return op;
    case 0b10000:
    case 0b10010:
    case 0b11000:
    case 0b11010: {
      const bool asr = bit(hw1, 5);
      if (asr && shift_imm == 0) return undefined(4);  // SSAT16/USAT16: DSP only
      const bool is_signed = !bit(hw1, 7);
      op.opcode = is_signed ? Opcode::kSsat : Opcode::kUsat;
      op.imm = is_signed ? low5 + 1 : low5;
      op.shift = asr ? Shift::kAsr : Shift::kLsl;
      op.shift_amount = static_cast<std::uint8_t>(shift_imm);
      op.rm = rn;
      op.rn = kNoRegister;
      return op;
    }
    case 0b10100:
    case 0b11100:
      op.opcode = op5 == 0b10100 ? Opcode::kSbfx : Opcode::kUbfx;
      op.shift_amount = static_cast<std::uint8_t>(shift_imm);  // lsb
      op.imm = low5 + 1;                                       // width
      return op;
    case 0b10110:
      op.opcode = rn == kPc ? Opcode::kBfc : Opcode::kBfi;
      if (rn == kPc) op.rn = kNoRegister;
      op.shift_amount = static_cast<std::uint8_t>(shift_imm);  // lsb
      op.imm = low5;                                           // msb
      return op;
    default:
      return undefined(4);
  }
}

Op branch_misc(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const unsigned op7 = bits(hw1, 10, 4);
  const unsigned op1 = bits(hw2, 14, 12);
  const std::uint32_t s = bit(hw1, 10);
  const std::uint32_t j1 = bit(hw2, 13), j2 = bit(hw2, 11);
  // UDF.W sits inside the op1 = 0x0 space, so it is picked out first.
  if (op1 == 0b010 && op7 == 0b1111111) {
    Op op = make(Opcode::kUdf, 4);
    op.imm = bits(hw1, 3, 0) << 12 | bits(hw2, 11, 0);
    op.wide = true;
    return op;
  }
  if ((op1 & 0b101) == 0b000) {
    if ((op7 & 0b0111000) != 0b0111000) {
      Op op = make(Opcode::kB, 4);
      op.cond = static_cast<std::uint8_t>(bits(hw1, 9, 6));
      op.imm = sign_extend(s << 20 | j2 << 19 | j1 << 18 | bits(hw1, 5, 0) << 12 | bits(hw2, 10, 0) << 1, 21);
      op.wide = true;
      return op;
    }
    switch (op7) {
      case 0b0111000:
      case 0b0111001: {
        const unsigned mask = bits(hw2, 11, 10);
        const unsigned sysm = bits(hw2, 7, 0);
        if (bits(hw2, 9, 8) != 0 || mask == 0 || bit(hw1, 4)) return undefined(4);
        Op op = make(Opcode::kMsr, 4);
        op.rn = reg(bits(hw1, 3, 0));
        op.imm = sysm;
        op.registers = static_cast<std::uint16_t>(mask);
        return op;
      }
      case 0b0111010: {
        if (bits(hw2, 10, 8) != 0) return undefined(4);  // CPS.W: A profile
        const unsigned hint = bits(hw2, 7, 0);
        Op op = make(hint < kHints.size() ? kHints[hint] : Opcode::kNop, 4);
        op.wide = true;
        op.imm = hint;
        return op;
      }
      case 0b0111011: {
        const unsigned option = bits(hw2, 7, 4);
        Op op = make(Opcode::kUndefined, 4);
        switch (option) {
          case 0b0010:
            op.opcode = Opcode::kClrex;
            break;
          case 0b0100:
            op.opcode = Opcode::kDsb;
            break;
          case 0b0101:
            op.opcode = Opcode::kDmb;
            break;
          case 0b0110:
            op.opcode = Opcode::kIsb;
            break;
          default:
            return undefined(4);
        }
        op.imm = bits(hw2, 3, 0);
        return op;
      }
      case 0b0111110:
      case 0b0111111: {
        if (bit(hw1, 4)) return undefined(4);  // MRS of SPSR: A profile
        Op op = make(Opcode::kMrs, 4);
        op.rd = reg(bits(hw2, 11, 8));
        op.imm = bits(hw2, 7, 0);
        return op;
      }
      default:
        return undefined(4);
    }
  }
  const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  const std::uint32_t offset =
      sign_extend(s << 24 | i1 << 23 | i2 << 22 | bits(hw1, 9, 0) << 12 | bits(hw2, 10, 0) << 1, 25);
  if ((op1 & 0b101) == 0b001) {
    Op op = make(Opcode::kB, 4);
    op.imm = offset;
    op.wide = true;
    return op;
  }
  if ((op1 & 0b101) == 0b101) {
    Op op = make(Opcode::kBl, 4);
    op.imm = offset;
    return op;
  }
  return undefined(4);  // BLX (immediate): there is no ARM state on ARMv7-M
}

// Opcode of a single load or store from size (0 byte, 1 halfword, 2 word), sign and direction.
Opcode single_opcode(unsigned size, bool is_signed, bool load) {
  // The sign is ignored for stores and for words, and a size of 3 would come out as a word access.
  // The caller has to reject those combinations first.
  if (!load) return size == 0 ? Opcode::kStrb : size == 1 ? Opcode::kStrh : Opcode::kStr;
  if (size == 0) return is_signed ? Opcode::kLdrsb : Opcode::kLdrb;
  if (size == 1) return is_signed ? Opcode::kLdrsh : Opcode::kLdrh;
  return Opcode::kLdr;
}

Op load_store_single32(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const bool is_signed = bit(hw1, 8);
  const bool positive_imm12 = bit(hw1, 7);
  const unsigned size = bits(hw1, 6, 5);
  const bool load = bit(hw1, 4);
  const auto rn = reg(bits(hw1, 3, 0));
  const auto rt = reg(bits(hw2, 15, 12));
  if (size == 3 || (is_signed && (!load || size == 2))) return undefined(4);
  if (!load && rn == kPc) return undefined(4);
  Op op = make(single_opcode(size, is_signed, load), 4);
  op.rd = rt;
  op.rn = rn;
  op.wide = true;
  if (rn == kPc) {  // literal: Align(PC, 4) +/- imm12
    op.with_imm = true;
    op.add = positive_imm12;
    op.imm = bits(hw2, 11, 0);
  } else if (positive_imm12) {
    op.with_imm = true;
    op.imm = bits(hw2, 11, 0);
  } else if (bit(hw2, 11)) {
    op.with_imm = true;
    op.imm = bits(hw2, 7, 0);
    op.index = bit(hw2, 10);
    op.add = bit(hw2, 9);
    op.wback = bit(hw2, 8);
    if (!op.index && !op.wback) return undefined(4);
    op.unprivileged = op.index && op.add && !op.wback;
    if (op.unprivileged) op.wide = false;
  } else if (bits(hw2, 11, 6) == 0) {
    op.rm = reg(bits(hw2, 3, 0));
    op.shift_amount = static_cast<std::uint8_t>(bits(hw2, 5, 4));
  } else {
    return undefined(4);
  }
  // Loads of bytes and halfwords into PC are the preload and unallocated hints.
  const bool hint_form = !op.wback && !op.unprivileged;
  if (load && rt == kPc && size != 2 && hint_form) {
    op.opcode = Opcode::kPreload;
    op.rd = kNoRegister;
    op.ra = static_cast<std::uint8_t>(size != 0 ? kHintOther : is_signed ? kHintPli : kHintPld);
  }
  return op;
}

Op data_processing_register(std::uint16_t hw1, std::uint16_t hw2, bool) {
  if (bits(hw2, 15, 12) != 0b1111) return undefined(4);
  const unsigned op1 = bits(hw1, 7, 4);
  const unsigned op2 = bits(hw2, 7, 4);
  const auto rn = reg(bits(hw1, 3, 0));
  const auto rd = reg(bits(hw2, 11, 8));
  const auto rm = reg(bits(hw2, 3, 0));
  Op op = make(Opcode::kUndefined, 4);
  op.rd = rd;
  op.wide = true;
  if (op1 < 0b1000 && op2 == 0) {
    static constexpr std::array<Opcode, 4> kShifts = {Opcode::kLslReg, Opcode::kLsrReg, Opcode::kAsrReg,
                                                      Opcode::kRorReg};
    op.opcode = kShifts[op1 >> 1];
    op.setflags = op1 & 1u;
    op.rn = rn;
    op.rm = rm;
    return op;
  }
  if ((op2 & 0b1000) && op1 < 0b1000) {
    if (rn != kPc || bit(hw2, 6)) return undefined(4);  // the add forms are DSP
    switch (op1) {
      case 0b0000:
        op.opcode = Opcode::kSxth;
        break;
      case 0b0001:
        op.opcode = Opcode::kUxth;
        break;
      case 0b0100:
        op.opcode = Opcode::kSxtb;
        break;
      case 0b0101:
        op.opcode = Opcode::kUxtb;
        break;
      default:
        return undefined(4);
    }
    op.rm = rm;
    op.shift = Shift::kRor;
    op.shift_amount = static_cast<std::uint8_t>(bits(hw2, 5, 4) * 8);
    return op;
  }
  if (op1 == 0b1001 && (op2 & 0b1100) == 0b1000) {
    static constexpr std::array<Opcode, 4> kReverse = {Opcode::kRev, Opcode::kRev16, Opcode::kRbit, Opcode::kRevsh};
    op.opcode = kReverse[op2 & 3u];
    op.wide = op.opcode != Opcode::kRbit;
    op.rm = rm;
    return op;
  }
  if (op1 == 0b1011 && op2 == 0b1000) {
    op.opcode = Opcode::kClz;
    op.wide = false;
    op.rm = rm;
    return op;
  }
  return undefined(4);
}

Op multiply32(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const unsigned op1 = bits(hw1, 6, 4);
  const unsigned op2 = bits(hw2, 5, 4);
  if (op1 != 0 || op2 > 1 || bits(hw2, 7, 6) != 0) return undefined(4);
  const auto ra = reg(bits(hw2, 15, 12));
  Op op = make(op2 == 1 ? Opcode::kMls : (ra == kPc ? Opcode::kMul : Opcode::kMla), 4);
  if (op.opcode == Opcode::kMul) {
    op.wide = true;
  } else {
    op.ra = ra;
  }
  op.rn = reg(bits(hw1, 3, 0));
  op.rd = reg(bits(hw2, 11, 8));
  op.rm = reg(bits(hw2, 3, 0));
  return op;
}

Op long_multiply_divide(std::uint16_t hw1, std::uint16_t hw2, bool) {
  const unsigned op1 = bits(hw1, 6, 4);
  const unsigned op2 = bits(hw2, 7, 4);
  Op op = make(Opcode::kUndefined, 4);
  op.rn = reg(bits(hw1, 3, 0));
  op.rm = reg(bits(hw2, 3, 0));
  if ((op1 == 0b001 || op1 == 0b011) && op2 == 0b1111) {
    if (bits(hw2, 15, 12) != 0b1111) return undefined(4);
    op.opcode = op1 == 0b001 ? Opcode::kSdiv : Opcode::kUdiv;
    op.rd = reg(bits(hw2, 11, 8));
    return op;
  }
  if (op2 != 0) return undefined(4);
  switch (op1) {
    case 0b000:
      op.opcode = Opcode::kSmull;
      break;
    case 0b010:
      op.opcode = Opcode::kUmull;
      break;
    case 0b100:
      op.opcode = Opcode::kSmlal;
      break;
    case 0b110:
      op.opcode = Opcode::kUmlal;
      break;
    default:
      return undefined(4);
  }
  op.rd = reg(bits(hw2, 15, 12));  // RdLo
  op.ra = reg(bits(hw2, 11, 8));   // RdHi
  return op;
}

Op coprocessor32(std::uint16_t, std::uint16_t, bool) { return make(Opcode::kCoprocessor, 4); }

// The 32-bit encoding classes by their fixed bits; an instruction no row matches is undefined.
constexpr Encoding kEncodings32[] = {
    {"1110100xx0xxxxxx xxxxxxxxxxxxxxxx", load_store_multiple32},
    {"1110100xx1xxxxxx xxxxxxxxxxxxxxxx", dual_exclusive_table},
    {"1110101xxxxxxxxx xxxxxxxxxxxxxxxx", data_processing_shifted},
    {"111011xxxxxxxxxx xxxxxxxxxxxxxxxx", coprocessor32},
    {"11110x0xxxxxxxxx 0xxxxxxxxxxxxxxx", data_processing_modified_imm},
    {"11110x1xxxxxxxxx 0xxxxxxxxxxxxxxx", data_processing_plain_imm},
    {"11110xxxxxxxxxxx 1xxxxxxxxxxxxxxx", branch_misc},
    {"11111000xxx0xxxx xxxxxxxxxxxxxxxx", load_store_single32},  // stores
    {"1111100xx001xxxx xxxxxxxxxxxxxxxx", load_store_single32},  // byte loads, preloads
    {"1111100xx011xxxx xxxxxxxxxxxxxxxx", load_store_single32},  // halfword loads, hints
    {"1111100xx101xxxx xxxxxxxxxxxxxxxx", load_store_single32},  // word loads
    {"11111010xxxxxxxx xxxxxxxxxxxxxxxx", data_processing_register},
    {"111110110xxxxxxx xxxxxxxxxxxxxxxx", multiply32},
    {"111110111xxxxxxx xxxxxxxxxxxxxxxx", long_multiply_divide},
    {"111111xxxxxxxxxx xxxxxxxxxxxxxxxx", coprocessor32},
};
static_assert(well_formed(kEncodings32, 32), "a 32-bit row of the wrong width, or two rows that match one instruction");

template <std::size_t N>
Op decode_by_table(const Encoding (&rows)[N], std::uint32_t instruction, std::uint16_t hw1, std::uint16_t hw2,
                   bool in_it, std::uint8_t size) {
  for (const Encoding& row : rows) {
    if (row.matches(instruction)) return row.form(hw1, hw2, in_it);
  }
  return undefined(size);
}

}  // namespace

Op decode(std::uint16_t hw1, std::uint16_t hw2, bool in_it_block) {
  Op op = is_wide(hw1) ? decode_by_table(kEncodings32, std::uint32_t{hw1} << 16 | hw2, hw1, hw2, in_it_block, 4)
                       : decode_by_table(kEncodings16, hw1, hw1, 0, in_it_block, 2);
  const OpcodeInfo& info = opcode_info(op.opcode);
  op.cycles = info.cycles;
  op.timing = info.timing;
  // A store with a register offset cannot hand its data to the write buffer at once.
  if (op.timing == TimingKind::kStoreImmediate && op.rm != kNoRegister) {
    op.timing = TimingKind::kStoreRegister;
    ++op.cycles;
  }
  return op;
}

}  // namespace qor::sim::m3
