// The semantics of each instruction, as the ARMv7-M pseudocode gives them,
// and the dynamic part of its timing (taken branches, pipelined loads,
// early-terminating multiplies and divides). Registers read as R15 give the
// instruction's address + 4; writes to R15 are branches.

#include "sim/cortex_m3/executor.h"
#include "sim/cortex_m3/arch.h"

#include <bit>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "sim/cortex_m3/cortex_m3.h"
#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {
namespace {

// Priorities keep their top four bits, which gives sixteen levels: a BASEPRI write of 0x5F is held
// as 0x50.
constexpr std::uint8_t kImplementedPriorityBits = 0xF0;

// Operand 2 of a data-processing instruction, as bound at decode time.
enum class Operand : std::uint8_t { kImmediate, kRegister, kShifted };
// The address of a load or store, as bound at decode time.
enum class Address : std::uint8_t { kImmediate, kRegister, kLiteral, kPreIndexed, kPostIndexed, kGeneral };

// SYSm values of MRS and MSR.
enum SpecialRegister : std::uint32_t {
  kApsr = 0,
  kIapsr = 1,
  kEapsr = 2,
  kXpsr = 3,
  kIpsr = 5,
  kEpsr = 6,
  kIepsr = 7,
  kMsp = 8,
  kPsp = 9,
  kPrimask = 16,
  kBasepri = 17,
  kBasepriMax = 18,
  kFaultmask = 19,
  kControl = 20,
};

// Shifts and gives the last bit shifted out as the carry. An amount of zero leaves value and carry
// alone, except for RRX, which has no amount and moves one bit through the carry. Amounts of 32
// and more are handled apart, since C++ leaves such shifts undefined and registers can supply up
// to 255.
std::uint32_t shift_c(std::uint32_t value, Shift type, unsigned amount, bool carry_in, bool& carry_out) {
  carry_out = carry_in;
  if (amount == 0 && type != Shift::kRrx) return value;
  switch (type) {
    case Shift::kLsl:
      if (amount < 32) {
        carry_out = (value >> (32 - amount)) & 1u;
        return value << amount;
      }
      // At exactly 32 the last bit out is bit 0; beyond that only zeros leave.
      carry_out = amount == 32 ? (value & 1u) : false;
      return 0;
    case Shift::kLsr:
      if (amount < 32) {
        carry_out = (value >> (amount - 1)) & 1u;
        return value >> amount;
      }
      carry_out = amount == 32 ? (value >> 31) : false;
      return 0;
    case Shift::kAsr:
      if (amount < 32) {
        carry_out = (static_cast<std::int32_t>(value) >> (amount - 1)) & 1;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(value) >> amount);
      }
      // From 32 on, each bit shifted out is a copy of the sign, so result and carry both follow
      // bit 31.
      carry_out = value >> 31;
      return (value >> 31) ? 0xFFFF'FFFFu : 0;
    case Shift::kRor: {
      // A rotation by a multiple of 32 keeps the value but still sets the carry from bit 31. It is
      // split off because the left shift would be by 32.
      const unsigned r = amount & 31u;
      const std::uint32_t result = r == 0 ? value : (value >> r) | (value << (32 - r));
      carry_out = result >> 31;
      return result;
    }
    case Shift::kRrx:
      carry_out = value & 1u;
      return (carry_in ? 0x8000'0000u : 0) | (value >> 1);
  }
  return value;
}

// Additions and subtractions share this, a subtraction being x + ~y + 1. So the carry means "no
// borrow": 5 - 5 gives 2^32, a result of 0 with carry set. Signed overflow is when both operands
// differ in sign from the result: 0x7FFFFFFF + 1 = 0x80000000 sets it.
std::uint32_t add_with_carry(std::uint32_t x, std::uint32_t y, bool carry_in, bool& carry, bool& overflow) {
  const std::uint64_t sum = std::uint64_t{x} + y + (carry_in ? 1 : 0);
  const auto result = static_cast<std::uint32_t>(sum);
  carry = (sum >> 32) != 0;
  overflow = (((x ^ result) & (y ^ result)) >> 31) != 0;
  return result;
}

std::uint32_t sign_extend(std::uint32_t value, unsigned width) {
  if (width >= 32) return value;
  const std::uint32_t sign = 1u << (width - 1);
  value &= (1u << width) - 1u;
  // Flipping the sign bit and subtracting it again copies it upwards: for width 8, 0x80 becomes 0
  // and then 0xFFFFFF80, while 0x7F becomes 0xFF and then 0x7F.
  return (value ^ sign) - sign;
}

// Width 32 is answered apart, because shifting a 32-bit one by 32 is undefined.
std::uint32_t width_mask(unsigned width) { return width >= 32 ? 0xFFFF'FFFFu : (1u << width) - 1u; }

// Significant bits of a multiply operand beyond 16: each makes the long multiply a cycle longer.
int long_multiply_extra(std::uint32_t a, std::uint32_t b, bool is_signed) {
  auto wide = [is_signed](std::uint32_t x) {
    return is_signed ? static_cast<std::int32_t>(x) < -32768 || static_cast<std::int32_t>(x) > 32767 : x > 0xFFFFu;
  };
  return (wide(a) ? 1 : 0) + (wide(b) ? 1 : 0);
}

// The divider retires four quotient bits a cycle after two of set-up.
int divide_extra(std::uint32_t quotient_magnitude) {
  const int bits = quotient_magnitude == 0 ? 0 : 32 - std::countl_zero(quotient_magnitude);
  // Rounds up to whole groups of four bits: 100 / 7 = 14 has four bits and costs one cycle, and a
  // quotient of 32 bits costs eight. A zero quotient adds nothing.
  return (bits + 3) / 4;
}

}  // namespace

// The functions that carry out instructions, all of one signature so that bind() can keep a
// pointer to any of them in the Op. They hold no state: registers, flags and the cycles beyond the
// table's count are in the CortexM3. A fault leaves them as an exception, so loads and stores
// finish their bus accesses before they change a core register.
struct Executor {
  // ---- helpers ----
  static void set_nz(CortexM3& c, std::uint32_t result) {
    c.arch_.n = (result >> 31) != 0;
    c.arch_.z = result == 0;
  }
  // Data processing may name PC as its destination, which makes it a branch; writing the register
  // alone would not redirect the fetch.
  static void write_result(CortexM3& c, const Op& op, std::uint32_t result) {
    if (op.rd == kPc) [[unlikely]] {
      c.write_pc_branch(result);
      return;
    }
    c.arch_.r[op.rd] = result;
  }
  // The pipeline's effect on a load or store: a load right after a load pays
  // one cycle less; an address that the previous ALU result feeds, one more.
  static void memory_timing(CortexM3& c, const Op& op) {
    const Previous& previous = c.previous_;
    // The address depends on the previous instruction if either of its registers was that one's
    // destination. A load that feeds the next load's address thus loses the pipelining discount,
    // but pays nothing more here.
    const bool depends = previous.rd != kNoRegister && (op.rn == previous.rd || op.rm == previous.rd);
    if (previous.timing == TimingKind::kLoad && !depends && op.timing == TimingKind::kLoad) {
      c.extra_cycles_ -= 1;
    } else if (previous.timing == TimingKind::kAlu && depends) {
      c.extra_cycles_ += 1;
    }
  }
  static std::uint32_t base_address(CortexM3& c, const Op& op) {
    // A PC base is rounded down to a word: at instruction address 0x08000102 it reads 0x08000106
    // and becomes 0x08000104.
    return op.rn == kPc ? (c.arch_.r[kPc] & ~3u) : c.arch_.r[op.rn];
  }
  static std::uint32_t offset_address(CortexM3& c, const Op& op, std::uint32_t base) {
    const std::uint32_t offset = op.with_imm ? op.imm : c.arch_.r[op.rm] << op.shift_amount;
    return op.add ? base + offset : base - offset;
  }
  // Unprivileged forms such as LDRT are checked as if by user code even when the core is
  // privileged, so the op decides and not the current mode.
  static void check_unprivileged(CortexM3& c, const Op& op, std::uint32_t address, bool is_write) {
    if (op.unprivileged && address >= kPpbBase && address < kPpbEnd) {
      c.bus_error(address, is_write, "an unprivileged access to the system control space");
    }
  }
  // A loop's closing branch: the idle-loop watch follows it, or counts down
  // the passes it lets go unwatched.
  static void loop_branch(CortexM3& c, const Op& op) {
    // The backoff count lives in the decoded op, so each loop has its own. It is counted down just
    // while no watch is running; a running watch must see each backward branch that is taken.
    if (!c.watching_idle_ && op.loop_backoff != 0) {
      --op.loop_backoff;
    } else if (c.watching_idle_ || c.idle_skip_) {
      c.idle_->backward_branch(op, c.arch_.pc);
    }
  }
  // Data reads from flash (literal pools, branch tables) inline: the D-Code
  // bus waits LATENCY cycles for the array. Elsewhere, unaligned or watched,
  // the checked path.
  template <unsigned Size>
  static std::uint32_t read_code_or_data(CortexM3& c, std::uint32_t address) {
    // An address below the flash base wraps to a large offset and fails the size test, then is
    // tried as the alias at 0. One that is in neither fails the limit test below and takes the
    // checked read.
    std::uint32_t offset = address - kFlashBase;
    if (offset >= kFlashSize) offset = address;  // the boot alias at 0
    if (offset < c.flash_read_limit_ && (address & (Size - 1)) == 0) {
      c.extra_cycles_ += static_cast<int>(c.fetch_unit_.latency);
      const std::uint8_t* p = c.flash_base_ + offset;
      if constexpr (Size == 4)
        return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | std::uint32_t{p[3]} << 24;
      if constexpr (Size == 2) return static_cast<std::uint32_t>(p[0] | p[1] << 8);
      return p[0];
    }
    return c.read(address, Size, false);
  }

  // ---- data processing ----
  template <Opcode K, Operand Form, bool SetFlags>
  static void data_processing(CortexM3& c, const Op& op) {
    // Both flags start with their current values, so an operation that produces no new carry or
    // overflow writes back what was there.
    bool carry = c.arch_.c;
    bool overflow = c.arch_.v;
    std::uint32_t b;
    if constexpr (Form == Operand::kImmediate) {
      b = op.imm;
      // Some immediates are made by rotation, and then their top bit becomes the carry of a
      // logical operation.
      if (op.carry_from_imm) carry = (op.imm >> 31) != 0;
    } else if constexpr (Form == Operand::kRegister) {
      b = c.arch_.r[op.rm];
    } else {
      // The shifter takes the live carry flag as input and leaves its own in `carry`. An
      // arithmetic operation overwrites that one, and ADC and SBC take their carry in from the
      // flag, not from the shifter.
      b = shift_c(c.arch_.r[op.rm], op.shift, op.shift_amount, c.arch_.c, carry);
    }
    std::uint32_t a = 0;
    // MOV and MVN have no first operand, so rn is not used as an index for them.
    if constexpr (K != Opcode::kMov && K != Opcode::kMvn) a = c.arch_.r[op.rn];
    std::uint32_t result = 0;
    bool arithmetic = false;
    if constexpr (K == Opcode::kAnd || K == Opcode::kTst) result = a & b;
    if constexpr (K == Opcode::kBic) result = a & ~b;
    if constexpr (K == Opcode::kOrr) result = a | b;
    if constexpr (K == Opcode::kOrn) result = a | ~b;
    if constexpr (K == Opcode::kEor || K == Opcode::kTeq) result = a ^ b;
    if constexpr (K == Opcode::kMov) result = b;
    if constexpr (K == Opcode::kMvn) result = ~b;
    if constexpr (K == Opcode::kAdd || K == Opcode::kCmn) {
      result = add_with_carry(a, b, false, carry, overflow);
      arithmetic = true;
    }
    if constexpr (K == Opcode::kAdc) {
      result = add_with_carry(a, b, c.arch_.c, carry, overflow);
      arithmetic = true;
    }
    if constexpr (K == Opcode::kSub || K == Opcode::kCmp) {
      result = add_with_carry(a, ~b, true, carry, overflow);
      arithmetic = true;
    }
    if constexpr (K == Opcode::kSbc) {
      result = add_with_carry(a, ~b, c.arch_.c, carry, overflow);
      arithmetic = true;
    }
    if constexpr (K == Opcode::kRsb) {
      // The operands swap roles, ~a + b + 1 being b - a.
      result = add_with_carry(~a, b, true, carry, overflow);
      arithmetic = true;
    }
    constexpr bool kCompare = K == Opcode::kTst || K == Opcode::kTeq || K == Opcode::kCmp || K == Opcode::kCmn;
    if constexpr (SetFlags) {
      set_nz(c, result);
      c.arch_.c = carry;
      // Logical operations leave V alone, whereas C may have changed through the shifter.
      if (arithmetic) c.arch_.v = overflow;
    }
    // Comparisons drop the result and keep the flags.
    if constexpr (!kCompare) write_result(c, op, result);
  }

  // Shifts by a register amount use its low byte: 0x120 counts as 32, so LSL gives 0 with bit 0 as
  // carry, and 0x100 counts as 0 and leaves value and carry unchanged.
  template <Shift T, bool SetFlags>
  static void shift_register(CortexM3& c, const Op& op) {
    bool carry = c.arch_.c;
    const std::uint32_t result = shift_c(c.arch_.r[op.rn], T, c.arch_.r[op.rm] & 0xFFu, c.arch_.c, carry);
    if constexpr (SetFlags) {
      set_nz(c, result);
      c.arch_.c = carry;
    }
    write_result(c, op, result);
  }

  static void adr(CortexM3& c, const Op& op) {
    const std::uint32_t base = c.arch_.r[kPc] & ~3u;
    c.arch_.r[op.rd] = op.add ? base + op.imm : base - op.imm;
  }
  static void movw(CortexM3& c, const Op& op) { c.arch_.r[op.rd] = op.imm; }
  // Fills the upper half and keeps the lower, so it follows a MOVW: 0x5678 and then 0x1234 make
  // 0x12345678.
  static void movt(CortexM3& c, const Op& op) { c.arch_.r[op.rd] = (c.arch_.r[op.rd] & 0xFFFFu) | (op.imm << 16); }

  // ---- multiply and divide ----
  template <bool SetFlags>
  static void mul(CortexM3& c, const Op& op) {
    // The low 32 bits of a product are the same for signed and unsigned operands, so unsigned
    // arithmetic, which wraps without undefined behaviour, serves both.
    const std::uint32_t result = c.arch_.r[op.rn] * c.arch_.r[op.rm];
    if constexpr (SetFlags) set_nz(c, result);
    c.arch_.r[op.rd] = result;
  }
  static void mla(CortexM3& c, const Op& op) {
    c.arch_.r[op.rd] = c.arch_.r[op.rn] * c.arch_.r[op.rm] + c.arch_.r[op.ra];
  }
  static void mls(CortexM3& c, const Op& op) {
    c.arch_.r[op.rd] = c.arch_.r[op.ra] - c.arch_.r[op.rn] * c.arch_.r[op.rm];
  }
  // Gives the 64-bit product in two registers, rd low and ra high. The accumulating form reads
  // both before either is written. Signed -2 times 3 gives 0xFFFFFFFA in rd and 0xFFFFFFFF in ra.
  template <bool Signed, bool Accumulate>
  static void long_multiply(CortexM3& c, const Op& op) {
    const std::uint32_t a = c.arch_.r[op.rn], b = c.arch_.r[op.rm];
    std::uint64_t product = Signed ? static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(a)} *
                                                                std::int64_t{static_cast<std::int32_t>(b)})
                                   : std::uint64_t{a} * b;
    if constexpr (Accumulate) product += (std::uint64_t{c.arch_.r[op.ra]} << 32) | c.arch_.r[op.rd];
    c.extra_cycles_ += long_multiply_extra(a, b, Signed);
    c.arch_.r[op.rd] = static_cast<std::uint32_t>(product);
    c.arch_.r[op.ra] = static_cast<std::uint32_t>(product >> 32);
  }
  template <bool Signed>
  static void divide(CortexM3& c, const Op& op) {
    const std::uint32_t n = c.arch_.r[op.rn], d = c.arch_.r[op.rm];
    // Division by zero either traps, before the destination changes, or gives 0 without extra
    // cycles, as the trap bit in CCR says.
    if (d == 0) {
      if (c.board_.scb.ccr() & kCcrDivByZeroTrap) {
        throw Fault{kExceptionUsageFault, kCfsrDivByZero, 0, false, "division by zero"};
      }
      c.arch_.r[op.rd] = 0;
      return;
    }
    std::uint32_t quotient;
    std::uint32_t magnitude;
    if constexpr (Signed) {
      const auto sn = static_cast<std::int32_t>(n), sd = static_cast<std::int32_t>(d);
      // The smallest integer divided by -1 does not fit in 32 bits and would be undefined in C++;
      // the result is the dividend again, 0x80000000.
      quotient = (sn == INT32_MIN && sd == -1) ? n : static_cast<std::uint32_t>(sn / sd);
      // Negated in unsigned arithmetic, so that 0x80000000 gives itself as magnitude and counts as
      // 32 bits.
      magnitude = static_cast<std::int32_t>(quotient) < 0 ? 0u - quotient : quotient;
    } else {
      quotient = n / d;
      magnitude = quotient;
    }
    c.extra_cycles_ += divide_extra(magnitude);
    c.arch_.r[op.rd] = quotient;
  }

  // ---- saturation, bit fields, reverses, extends ----
  template <bool Signed>
  static void saturate(CortexM3& c, const Op& op) {
    bool unused = false;
    // Held in 64 bits so that the limits can be formed and compared without overflow, even for the
    // widest range.
    const auto operand = static_cast<std::int64_t>(
        static_cast<std::int32_t>(shift_c(c.arch_.r[op.rm], op.shift, op.shift_amount, c.arch_.c, unused)));
    std::int64_t low, high;
    if constexpr (Signed) {
      // Here op.imm is the width to saturate to: signed 8 gives -128 to 127, so 200 becomes 127.
      // The unsigned branch with 8 gives 0 to 255, and a negative operand becomes 0.
      high = (std::int64_t{1} << (op.imm - 1)) - 1;
      low = -(std::int64_t{1} << (op.imm - 1));
    } else {
      high = (std::int64_t{1} << op.imm) - 1;
      low = 0;
    }
    std::int64_t result = operand;
    if (operand > high) {
      result = high;
      // Q is sticky: saturation sets it and nothing here clears it, so a program has to reset it
      // through MSR.
      c.arch_.q = true;
    } else if (operand < low) {
      result = low;
      c.arch_.q = true;
    }
    c.arch_.r[op.rd] = static_cast<std::uint32_t>(result);
  }
  // op.imm is the field's width and shift_amount its lowest bit. From 0xF50, eight bits at bit 4
  // are 0xF5, which the signed form extends to 0xFFFFFFF5.
  template <bool Signed>
  static void bit_field_extract(CortexM3& c, const Op& op) {
    const std::uint32_t field = (c.arch_.r[op.rn] >> op.shift_amount) & width_mask(op.imm);
    c.arch_.r[op.rd] = Signed ? sign_extend(field, op.imm) : field;
  }
  // Unlike in the extracts, op.imm is the field's highest bit. Bits 4 to 7 give a width of 4 and
  // the mask 0xF0; the rest of the destination is kept.
  static void bfi(CortexM3& c, const Op& op) {
    if (op.imm < op.shift_amount) return;  // msb below lsb: no field
    const unsigned width = op.imm - op.shift_amount + 1;
    const std::uint32_t mask = width_mask(width) << op.shift_amount;
    c.arch_.r[op.rd] = (c.arch_.r[op.rd] & ~mask) | ((c.arch_.r[op.rn] << op.shift_amount) & mask);
  }
  static void bfc(CortexM3& c, const Op& op) {
    if (op.imm < op.shift_amount) return;
    const unsigned width = op.imm - op.shift_amount + 1;
    c.arch_.r[op.rd] &= ~(width_mask(width) << op.shift_amount);
  }
  static void clz(CortexM3& c, const Op& op) {
    // A zero operand gives 32, which countl_zero defines, unlike the compiler builtins for the
    // same purpose.
    c.arch_.r[op.rd] = static_cast<std::uint32_t>(std::countl_zero(c.arch_.r[op.rm]));
  }
  static void rbit(CortexM3& c, const Op& op) {
    std::uint32_t v = c.arch_.r[op.rm], r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    c.arch_.r[op.rd] = r;
  }
  static void rev(CortexM3& c, const Op& op) { c.arch_.r[op.rd] = __builtin_bswap32(c.arch_.r[op.rm]); }
  // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
  static void rev16(CortexM3& c, const Op& op) {
    const std::uint32_t v = c.arch_.r[op.rm];
    c.arch_.r[op.rd] = ((v & 0x00FF'00FFu) << 8) | ((v & 0xFF00'FF00u) >> 8);
  }
  // Swaps the low two bytes and extends the sign of the result, so 0x0080 becomes 0x8000 and then
  // 0xFFFF8000.
  static void revsh(CortexM3& c, const Op& op) {
    const std::uint32_t v = c.arch_.r[op.rm];
    c.arch_.r[op.rd] = sign_extend(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16);
  }
  template <unsigned Width, bool Signed>
  static void extend(CortexM3& c, const Op& op) {
    // Rotated before masking, so the field may be taken from any byte position, and a halfword may
    // wrap round from the top byte to the bottom one.
    const std::uint32_t v = std::rotr(c.arch_.r[op.rm], op.shift_amount) & width_mask(Width);
    c.arch_.r[op.rd] = Signed ? sign_extend(v, Width) : v;
  }

  // ---- loads and stores ----
  // The common forms: [Rn, #imm], [Rn, Rm, LSL #n] and [Rn, #imm]! or
  // [Rn], #imm with a base that is neither PC nor the register moved, and
  // PC-relative literals. Aligned SRAM inline; the rest in a function of its
  // own, so that the inline path needs no stack frame.
  template <Address Form>
  static std::uint32_t simple_address(CortexM3& c, const Op& op) {
    const std::uint32_t base = c.arch_.r[op.rn];
    // The offset is added without a look at op.add: the decode-time check gives these forms to
    // additions alone.
    if constexpr (Form == Address::kImmediate) return base + op.imm;
    return base + (c.arch_.r[op.rm] << op.shift_amount);
  }
  template <unsigned Size, bool Signed>
  [[gnu::noinline]] static void load_elsewhere(CortexM3& c, const Op& op, std::uint32_t address) {
    std::uint32_t value = c.read_other(address, Size, false);
    if constexpr (Signed) value = sign_extend(value, 8 * Size);
    c.arch_.r[op.rd] = value;
  }
  // Each address form is a compile-time branch, so the bound function has no tests for the others.
  // It relies on the conditions checked when the op was bound: rd is not PC, and with write-back
  // rd is not the base.
  template <unsigned Size, bool Signed, Address Form>
  static void load_simple(CortexM3& c, const Op& op) {
    memory_timing(c, op);
    if constexpr (Form == Address::kLiteral) {
      const std::uint32_t base = c.arch_.r[kPc] & ~3u;
      std::uint32_t value = read_code_or_data<Size>(c, op.add ? base + op.imm : base - op.imm);
      if constexpr (Signed) value = sign_extend(value, 8 * Size);
      c.arch_.r[op.rd] = value;
      return;
    }
    if constexpr (Form == Address::kPostIndexed || Form == Address::kPreIndexed) {
      const std::uint32_t base = c.arch_.r[op.rn];
      const std::uint32_t offset = op.add ? base + op.imm : base - op.imm;
      std::uint32_t value = c.read(Form == Address::kPreIndexed ? offset : base, Size, false);
      if constexpr (Signed) value = sign_extend(value, 8 * Size);
      // The base moves after the read, so a faulting load leaves it as it was and can be run
      // again.
      c.arch_.r[op.rn] = offset;
      c.arch_.r[op.rd] = value;
      return;
    }
    const std::uint32_t address = simple_address<Form>(c, op);
    // An address below SRAM wraps to a large offset, so one unsigned comparison checks both ends.
    const std::uint32_t offset = address - kSramBase;
    if (offset < c.sram_read_limit_ && (address & (Size - 1)) == 0) [[likely]] {
      std::uint32_t value = c.read(address, Size, false);
      if constexpr (Signed) value = sign_extend(value, 8 * Size);
      c.arch_.r[op.rd] = value;
      return;
    }
    load_elsewhere<Size, Signed>(c, op, address);
  }
  // Takes the stores that fail the inline test: those outside the SRAM limit, unaligned ones, and
  // those to a line whose entry in the code-line table is not zero.
  template <unsigned Size>
  [[gnu::noinline]] static void store_elsewhere(CortexM3& c, const Op& op, std::uint32_t address) {
    c.write_other(address, c.arch_.r[op.rd], Size, false);
  }
  template <unsigned Size, Address Form>
  static void store_simple(CortexM3& c, const Op& op) {
    memory_timing(c, op);
    if constexpr (Form == Address::kPreIndexed || Form == Address::kPostIndexed) {
      const std::uint32_t base = c.arch_.r[op.rn];
      const std::uint32_t offset = op.add ? base + op.imm : base - op.imm;
      c.write(Form == Address::kPreIndexed ? offset : base, c.arch_.r[op.rd], Size, false);
      c.arch_.r[op.rn] = offset;
      return;
    }
    const std::uint32_t address = simple_address<Form>(c, op);
    const std::uint32_t offset = address - kSramBase;
    // The code-line entry must be zero for the direct write, because that write goes straight to
    // the bytes and tells no one; a marked line needs write_other.
    if (offset < c.sram_write_limit_ && (address & (Size - 1)) == 0 &&
        c.sram_code_lines_base_[offset >> kCodeLineShift] == 0) [[likely]] {
      std::uint8_t* p = c.sram_base_ + offset;
      const std::uint32_t value = c.arch_.r[op.rd];
      // Written byte by byte, lowest first, so the simulated memory is little-endian whatever the
      // host's order.
      for (unsigned i = 0; i < Size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
      return;
    }
    store_elsewhere<Size>(c, op, address);
  }
  // The general form, for the cases that simple_address turns down: PC as destination, subtracted
  // offsets without write-back, unprivileged accesses and odd write-backs.
  template <unsigned Size, bool Signed>
  static void load(CortexM3& c, const Op& op) {
    memory_timing(c, op);
    const std::uint32_t base = base_address(c, op);
    const std::uint32_t offset = offset_address(c, op, base);
    const std::uint32_t address = op.index ? offset : base;
    check_unprivileged(c, op, address, false);
    std::uint32_t value = c.read(address, Size, false);
    if constexpr (Signed) value = sign_extend(value, 8 * Size);
    // Write-back precedes the write to PC, because a loaded EXC_RETURN starts an exception return
    // that unstacks from r13, which must have moved already.
    if (op.wback) c.arch_.r[op.rn] = offset;
    if (op.rd == kPc) [[unlikely]] {
      c.write_pc_interworking(value);
      return;
    }
    c.arch_.r[op.rd] = value;
  }
  template <unsigned Size>
  static void store(CortexM3& c, const Op& op) {
    memory_timing(c, op);
    const std::uint32_t base = c.arch_.r[op.rn];
    const std::uint32_t offset = offset_address(c, op, base);
    const std::uint32_t address = op.index ? offset : base;
    check_unprivileged(c, op, address, true);
    // The value is stored before write-back, so when rd is also the base the old base goes to
    // memory.
    c.write(address, c.arch_.r[op.rd], Size, false);
    if (op.wback) c.arch_.r[op.rn] = offset;
  }
  static void ldrd(CortexM3& c, const Op& op) {
    const std::uint32_t base = base_address(c, op);
    const std::uint32_t offset = offset_address(c, op, base);
    const std::uint32_t address = op.index ? offset : base;
    // Both words are read before either register is written, so a fault on the second leaves the
    // pair and the base unchanged.
    const std::uint32_t first = c.read(address, 4, true);
    const std::uint32_t second = c.read(address + 4, 4, true);
    if (op.wback) c.arch_.r[op.rn] = offset;
    c.arch_.r[op.rd] = first;
    c.arch_.r[op.ra] = second;
  }
  static void strd(CortexM3& c, const Op& op) {
    const std::uint32_t base = c.arch_.r[op.rn];
    const std::uint32_t offset = offset_address(c, op, base);
    const std::uint32_t address = op.index ? offset : base;
    c.write(address, c.arch_.r[op.rd], 4, true);
    c.write(address + 4, c.arch_.r[op.ra], 4, true);
    if (op.wback) c.arch_.r[op.rn] = offset;
  }
  // The monitor is armed after the read, so a load that faults does not reserve the address.
  template <unsigned Size>
  static void load_exclusive(CortexM3& c, const Op& op) {
    const std::uint32_t address = c.arch_.r[op.rn] + op.imm;
    const std::uint32_t value = c.read(address, Size, true);
    c.exclusive_ = true;
    c.exclusive_address_ = address;
    c.idle_->disturbed();
    c.arch_.r[op.rd] = value;
  }
  template <unsigned Size>
  static void store_exclusive(CortexM3& c, const Op& op) {
    const std::uint32_t address = c.arch_.r[op.rn] + op.imm;
    // Tested here because a store that has lost its reservation does not reach write(), and the
    // alignment fault must come in both cases.
    if (address & (Size - 1)) c.unaligned(address);
    // The local monitor holds one address; a store elsewhere fails.
    const bool holds = c.exclusive_ && c.exclusive_address_ == address;
    if (holds) c.write(address, c.arch_.r[op.rd], Size, true);
    c.exclusive_ = false;
    c.idle_->disturbed();
    // The status register gets 0 for a store that was made and 1 for one that was not. The
    // reservation is used up either way, so a second store-exclusive needs a new load.
    c.arch_.r[op.ra] = holds ? 0 : 1;
  }
  static void clrex(CortexM3& c, const Op&) {
    c.exclusive_ = false;
    c.idle_->disturbed();
  }
  // Loads the listed registers, the lowest number from the lowest address. The decrementing form
  // starts below the base: three registers from 0x20000010 are read from 0x20000004 on. Values are
  // collected first, so a fault halfway changes no register and the instruction can start over.
  static void ldm(CortexM3& c, const Op& op) {
    const int count = std::popcount(op.registers);
    const std::uint32_t base = c.arch_.r[op.rn];
    const std::uint32_t start = op.add ? base : base - 4u * static_cast<std::uint32_t>(count);
    if (start & 3u) c.unaligned(start);
    std::uint32_t values[16];
    std::uint32_t address = start;
    for (int r = 0; r < 16; ++r) {
      if ((op.registers >> r) & 1u) {
        values[r] = c.read(address, 4, true);
        address += 4;
      }
    }
    c.extra_cycles_ += count;
    // Write-back goes before the registers, so a base that is also in the list ends with its
    // loaded value. PC comes last, because a POP of EXC_RETURN unstacks from the final r13.
    if (op.wback) c.arch_.r[op.rn] = op.add ? base + 4u * static_cast<std::uint32_t>(count) : start;
    for (int r = 0; r < 15; ++r) {
      if ((op.registers >> r) & 1u) c.arch_.r[static_cast<std::size_t>(r)] = values[r];
    }
    if ((op.registers >> kPc) & 1u) c.write_pc_interworking(values[kPc]);
  }
  // The mirror of ldm, with the base moved at the end, so a base in the list is stored with its
  // old value. On a fault the words already written stay in memory, and a restart writes them
  // again.
  static void stm(CortexM3& c, const Op& op) {
    const int count = std::popcount(op.registers);
    const std::uint32_t base = c.arch_.r[op.rn];
    const std::uint32_t start = op.add ? base : base - 4u * static_cast<std::uint32_t>(count);
    if (start & 3u) c.unaligned(start);
    std::uint32_t address = start;
    for (int r = 0; r < 16; ++r) {
      if ((op.registers >> r) & 1u) {
        c.write(address, c.arch_.r[static_cast<std::size_t>(r)], 4, true);
        address += 4;
      }
    }
    c.extra_cycles_ += count;
    if (op.wback) c.arch_.r[op.rn] = op.add ? base + 4u * static_cast<std::uint32_t>(count) : start;
  }
  static void preload(CortexM3&, const Op&) {}

  // ---- branches ----
  template <unsigned Condition, bool Backward>
  static void b(CortexM3& c, const Op& op) {
    // The condition is a template argument, so an unconditional branch has no test at all. A
    // branch not taken returns before the loop watch, which sees taken branches alone.
    if constexpr (Condition != kAlways) {
      if (!condition_holds(Condition, c.arch_.n, c.arch_.z, c.arch_.c, c.arch_.v)) return;
    }
    if constexpr (Backward) loop_branch(c, op);
    c.write_pc_branch(c.arch_.r[kPc] + op.imm);
  }
  static void bl(CortexM3& c, const Op& op) {
    // Bit 0 of the return address is the Thumb bit; without it, a BX LR would try to leave Thumb
    // state.
    c.arch_.r[kLr] = c.next_pc_ | 1u;
    c.write_pc_branch(c.arch_.r[kPc] + op.imm);
  }
  static void bx(CortexM3& c, const Op& op) { c.write_pc_interworking(c.arch_.r[op.rm]); }
  static void blx(CortexM3& c, const Op& op) {
    // Read before LR is written, as the target may be in LR itself.
    const std::uint32_t target = c.arch_.r[op.rm];
    c.arch_.r[kLr] = c.next_pc_ | 1u;
    c.write_pc_interworking(target);
  }
  template <bool Zero>
  static void compare_branch(CortexM3& c, const Op& op) {
    // One comparison serves both forms: with Zero true it branches on a zero register, with Zero
    // false on any other value.
    if ((c.arch_.r[op.rn] == 0) == Zero) c.write_pc_branch(c.arch_.r[kPc] + op.imm);
  }
  template <bool Half>
  static void table_branch(CortexM3& c, const Op& op) {
    const std::uint32_t base = c.arch_.r[op.rn];
    const std::uint32_t index = c.arch_.r[op.rm];
    const std::uint32_t entry =
        Half ? read_code_or_data<2>(c, base + 2 * index) : read_code_or_data<1>(c, base + index);
    c.extra_cycles_ += 1;  // the add after the table read
    // Table entries count halfwords from the PC: an entry of 3 branches 6 bytes past the
    // instruction's address + 4.
    c.write_pc_branch(c.arch_.r[kPc] + 2 * entry);
  }

  // ---- control ----
  static void it(CortexM3& c, const Op& op) { c.arch_.it = static_cast<std::uint8_t>(op.cond << 4 | op.registers); }
  static void nop(CortexM3&, const Op&) {}
  static void sev(CortexM3& c, const Op&) {
    c.event_register_ = true;
    c.idle_->disturbed();
  }
  static void wfi(CortexM3& c, const Op&) { c.sleep(false); }
  static void wfe(CortexM3& c, const Op&) { c.sleep(true); }
  static void svc(CortexM3& c, const Op& op) { c.supervisor_call(op); }
  static void bkpt(CortexM3& c, const Op& op) { c.breakpoint(op); }
  static void undefined(CortexM3& c, const Op&) {
    // Starts as zeros, which are what the text shows if memory cannot be read.
    std::uint16_t hw[2] = {0, 0};
    c.read_memory(c.arch_.pc, hw, sizeof hw);
    char text[48];
    std::snprintf(text, sizeof text, "undefined instruction %04X %04X", hw[0], hw[1]);
    throw Fault{kExceptionUsageFault, kCfsrUndefInstr, 0, false, text};
  }
  static void coprocessor(CortexM3&, const Op&) {
    throw Fault{kExceptionUsageFault, kCfsrNoCp, 0, false, "a coprocessor instruction (there is none)"};
  }
  // Unprivileged code reads the stack pointers and masks as 0 without a fault, while the status
  // registers and CONTROL stay readable.
  static void mrs(CortexM3& c, const Op& op) {
    std::uint32_t value = 0;
    const bool privileged = c.arch_.privileged();
    switch (op.imm) {
      case kApsr:
      case kEapsr:
        value = c.arch_.apsr();
        break;
      case kIapsr:
      case kXpsr:
        value = c.arch_.apsr() | c.arch_.ipsr;
        break;
      case kIpsr:
      case kIepsr:
        value = c.arch_.ipsr;
        break;
      case kEpsr:
        value = 0;
        break;  // T and the IT bits read as zero
      case kMsp:
        value = privileged ? c.msp() : 0;
        break;
      case kPsp:
        value = privileged ? c.psp() : 0;
        break;
      case kPrimask:
        value = privileged && c.arch_.primask ? 1u : 0u;
        break;
      case kBasepri:
      case kBasepriMax:
        value = privileged ? c.arch_.basepri : 0;
        break;
      case kFaultmask:
        value = privileged && c.arch_.faultmask ? 1u : 0u;
        break;
      case kControl:
        value = c.control();
        break;
      default:
        break;
    }
    c.arch_.r[op.rd] = value;
  }
  static void msr(CortexM3& c, const Op& op) {
    const std::uint32_t value = c.arch_.r[op.rn];
    const bool privileged = c.arch_.privileged();
    switch (op.imm) {
      case kApsr:
      case kIapsr:
      case kEapsr:
      case kXpsr:
        // Bit 1 of the mask field selects the flags. Bits 31 to 27, which are N, Z, C, V and Q,
        // are replaced and the rest kept. This needs no privilege, so it comes before that check.
        if (op.registers & 2u) c.arch_.set_apsr((value & 0xF800'0000u) | (c.arch_.apsr() & ~0xF800'0000u));
        return;
      default:
        break;
    }
    // Unprivileged writes to the remaining registers are ignored without a fault.
    if (!privileged) return;
    switch (op.imm) {
      case kMsp:
        // r13 holds the stack pointer in use and other_sp the one that is not, so each write has
        // to find where its pointer is now.
        if (c.arch_.using_psp)
          c.arch_.other_sp = value & ~3u;
        else
          c.arch_.r[kSp] = value & ~3u;
        break;
      case kPsp:
        if (c.arch_.using_psp)
          c.arch_.r[kSp] = value & ~3u;
        else
          c.arch_.other_sp = value & ~3u;
        break;
      case kPrimask:
        c.arch_.primask = value & 1u;
        break;
      case kBasepri:
        c.arch_.basepri = static_cast<std::uint8_t>(value) & kImplementedPriorityBits;
        break;
      case kBasepriMax: {
        // Takes effect only when it raises the priority (a lower non-zero value).
        const auto next = static_cast<std::uint8_t>(static_cast<std::uint8_t>(value) & kImplementedPriorityBits);
        // With BASEPRI at 0x40, a write of 0x20 is taken, while 0x60 or 0 is ignored.
        if (next != 0 && (c.arch_.basepri == 0 || next < c.arch_.basepri)) c.arch_.basepri = next;
        break;
      }
      case kFaultmask:
        // Cannot be set while already running at priority -1 or -2.
        if (!(value & 1u) || c.execution_priority() > -1) c.arch_.faultmask = value & 1u;
        break;
      case kControl:
        c.arch_.npriv = value & 1u;
        // Handler mode runs on the main stack, so the stack selection is changed in Thread mode
        // alone; the privilege bit is changed in both.
        if (c.arch_.ipsr == 0) {
          c.arch_.spsel = (value & 2u) != 0;
          c.arch_.switch_stack(c.arch_.spsel);
        }
        break;
      default:
        break;
    }
    c.idle_->disturbed();
    c.deadline_ = 0;  // a lowered mask lets a pending exception in
  }
  // op.setflags tells disabling from enabling, bit 1 of op.imm names PRIMASK and bit 0 FAULTMASK.
  // Clearing FAULTMASK is allowed at any priority, but setting it needs one weaker than -1.
  static void cps(CortexM3& c, const Op& op) {
    if (!c.arch_.privileged()) return;
    const bool disable = op.setflags;
    if (op.imm & 2u) c.arch_.primask = disable;
    if ((op.imm & 1u) && (!disable || c.execution_priority() > -1)) c.arch_.faultmask = disable;
    c.idle_->disturbed();
    c.deadline_ = 0;
  }
};

namespace {

template <Opcode K, Operand Form>
Exec dp_form(const Op& op) {
  return op.setflags ? &Executor::data_processing<K, Form, true> : &Executor::data_processing<K, Form, false>;
}

// Picks the form of operand 2. LSL by 0 is a plain register and skips the shifter; RRX also has an
// amount of 0 but another shift type, so it goes to the shifted form.
template <Opcode K>
Exec dp_for(const Op& op) {
  if (op.with_imm) return dp_form<K, Operand::kImmediate>(op);
  if (op.shift_amount == 0 && op.shift == Shift::kLsl) return dp_form<K, Operand::kRegister>(op);
  return dp_form<K, Operand::kShifted>(op);
}

// The address form of a load or store that needs none of the general path's
// checks (write-back, subtraction, PC as base or destination, unprivileged).
std::optional<Address> simple_address(const Op& op, bool is_load) {
  // Loads to PC must go through the general path, which branches after the read.
  if (op.unprivileged || op.rd == kPc) return std::nullopt;
  if (op.wback) {
    // Write-back of a base that is neither PC nor the register moved.
    if (op.rn == kPc || op.rd == op.rn || !op.with_imm) return std::nullopt;
    return op.index ? Address::kPreIndexed : Address::kPostIndexed;
  }
  // Without write-back, an op that is not indexed would use the bare base as its address, which no
  // simple form does.
  if (!op.index) return std::nullopt;
  if (op.rn == kPc) {
    // A literal may lie before or after the PC, so op.add is not tested: load_simple handles both
    // signs for this form, as it does for the write-back ones.
    if (is_load && op.with_imm) return Address::kLiteral;
    return std::nullopt;
  }
  if (op.with_imm) return op.add ? std::optional{Address::kImmediate} : std::nullopt;
  return op.add ? std::optional{Address::kRegister} : std::nullopt;
}

template <unsigned Size, bool Signed>
Exec load_for(const Op& op) {
  switch (simple_address(op, true).value_or(Address::kGeneral)) {
    case Address::kImmediate:
      return &Executor::load_simple<Size, Signed, Address::kImmediate>;
    case Address::kRegister:
      return &Executor::load_simple<Size, Signed, Address::kRegister>;
    case Address::kLiteral:
      return &Executor::load_simple<Size, Signed, Address::kLiteral>;
    case Address::kPreIndexed:
      return &Executor::load_simple<Size, Signed, Address::kPreIndexed>;
    case Address::kPostIndexed:
      return &Executor::load_simple<Size, Signed, Address::kPostIndexed>;
    case Address::kGeneral:
      break;
  }
  return &Executor::load<Size, Signed>;
}

// Has no literal case, since simple_address gives that form to loads alone.
template <unsigned Size>
Exec store_for(const Op& op) {
  switch (simple_address(op, false).value_or(Address::kGeneral)) {
    case Address::kImmediate:
      return &Executor::store_simple<Size, Address::kImmediate>;
    case Address::kRegister:
      return &Executor::store_simple<Size, Address::kRegister>;
    case Address::kPreIndexed:
      return &Executor::store_simple<Size, Address::kPreIndexed>;
    case Address::kPostIndexed:
      return &Executor::store_simple<Size, Address::kPostIndexed>;
    default:
      break;
  }
  return &Executor::store<Size>;
}

// Expands an index sequence into an array with one instance of b per condition, placed at the
// condition's own number.
template <bool Backward, std::size_t... Condition>
constexpr std::array<Exec, sizeof...(Condition)> branches(std::index_sequence<Condition...>) {
  return {&Executor::b<Condition, Backward>...};
}

Exec branch_for(const Op& op) {
  // One function per condition; a branch to itself or back is a loop's closing branch.
  static constexpr auto kForward = branches<false>(std::make_index_sequence<kAlways + 1>{});
  static constexpr auto kBackward = branches<true>(std::make_index_sequence<kAlways + 1>{});
  // The offset counts from the instruction's address + 4, so -4 is a branch to itself and anything
  // lower goes back.
  const bool backward = static_cast<std::int32_t>(op.imm) <= -4;
  // Condition numbers above kAlways would run past the tables, so they are taken as unconditional.
  const std::size_t condition = op.cond <= kAlways ? op.cond : kAlways;
  return backward ? kBackward[condition] : kForward[condition];
}

template <Shift T>
Exec shift_for(const Op& op) {
  return op.setflags ? &Executor::shift_register<T, true> : &Executor::shift_register<T, false>;
}

}  // namespace

namespace {

// One binder per row of the opcode table, in the table's order.
using Binder = Exec (*)(const Op& op);
// Each row's executor text is compiled into a small function with the op in scope, so a row may
// name a function outright or choose one from the op's fields.
constexpr Binder kBinders[] = {
#define QOR_M3_BINDER(name, mnemonic, executor, uses, form, cycles, timing) \
  []([[maybe_unused]] const Op& op) -> Exec { return executor; },
    QOR_M3_OPCODES(QOR_M3_BINDER)
#undef QOR_M3_BINDER
};
// Catches a difference in length, not in order; bind() indexes by the opcode's number, so the rows
// must also follow the order of the enumerators.
static_assert(std::size(kBinders) == kOpcodeInfo.size());

}  // namespace

// Must run after the other fields are filled in, as the choice depends on them. Changing the
// destination, base, shift or flag setting later would leave a function that no longer fits the
// op.
void bind(Op& op) { op.exec = kBinders[static_cast<std::size_t>(op.opcode)](op); }

}  // namespace qor::sim::m3
