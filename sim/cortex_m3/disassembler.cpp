// Unified-syntax text of decoded instructions. The spelling follows GNU
// objdump's Thumb output (suffix order "adds" + "eq" + ".w", decimal data
// immediates, registers listed one by one), so that a listing of ours reads
// like a listing of the image, and the decoder can be compared with objdump.

#include "sim/cortex_m3/disassembler.h"

#include <array>
#include <bit>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "sim/cortex_m3/arch.h"

namespace qor::sim::m3 {
namespace {

constexpr std::array<const char*, 16> kRegisterNames = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                                        "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
// Indexed by the numeric value of Shift, so the order must match the enumerators. kRrx has no
// entry here; shifted_register() returns before it could index with it.
constexpr std::array<const char*, 4> kShiftNames = {"lsl", "lsr", "asr", "ror"};

// Barrier options with a name (the others print as #n).
constexpr std::uint32_t kBarrierSy = 15;
struct BarrierOption {
  std::uint32_t value;
  const char* name;
};
constexpr std::array<BarrierOption, 8> kBarrierOptions = {{
    {kBarrierSy, "sy"},
    {14, "st"},
    {11, "ish"},
    {10, "ishst"},
    {7, "nsh"},
    {6, "nshst"},
    {3, "osh"},
    {2, "oshst"},
}};

// Special registers of MRS and MSR by SYSm; MSR to APSR names the bits its mask writes.
struct SpecialRegister {
  std::uint32_t sysm;
  const char* name;
};
// Searched by value, so order is free. The SYSm numbers have gaps (4, 10 to 15), and
// special_register() falls back to "<unknown>" for them.
constexpr std::array<SpecialRegister, 14> kSpecialRegisters = {{
    {0, "APSR"},
    {1, "IAPSR"},
    {2, "EAPSR"},
    {3, "PSR"},
    {5, "IPSR"},
    {6, "EPSR"},
    {7, "IEPSR"},
    {8, "MSP"},
    {9, "PSP"},
    {16, "PRIMASK"},
    {17, "BASEPRI"},
    {18, "BASEPRI_MAX"},
    {19, "FAULTMASK"},
    {20, "CONTROL"},
}};
// Indexed by the two mask bits of MSR: bit 0 selects the g part and bit 1 the nzcvq part, so mask
// 2 gives "APSR_nzcvq".
constexpr std::array<const char*, 4> kApsrMaskNames = {"APSR", "APSR_g", "APSR_nzcvq", "APSR_nzcvqg"};
constexpr std::uint32_t kSysmApsr = 0;

constexpr std::uint32_t kHintDebugFirst = 0xF0;

// The pattern must consume exactly one unsigned value. The longest result among the callers,
// "{4294967295}", takes 13 bytes with its terminator; anything beyond 15 characters would be cut
// off by snprintf.
std::string format(const char* pattern, std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}
std::string hex(std::uint32_t value) { return format("0x%x", value); }
std::string immediate(std::uint32_t value) { return format("#%u", value); }
// The sign comes from the add flag, not from the value, which is how a subtracted zero can show as
// "#-0".
std::string signed_immediate(bool add, std::uint32_t value) { return (add ? "#" : "#-") + format("%u", value); }
// The mask keeps the index inside the table, but it also turns any sentinel into a real register
// name. Callers with an optional register therefore compare it with kNoRegister first.
std::string reg(std::uint8_t r) { return kRegisterNames[r & 15u]; }

// The text as mnemonic, condition slot and operands: the condition goes
// between the mnemonic's stem ("adds") and its width suffix (".w").
struct Text {
  // The defaults let the formatters return a short braced list of stem, width and operands. Such a
  // Text has no comment and takes the IT condition.
  Text(std::string stem_text, std::string width_text, std::string operand_text, std::string comment_text = "",
       bool takes_condition = true)
      : stem(std::move(stem_text)),
        width(std::move(width_text)),
        operands(std::move(operand_text)),
        comment(std::move(comment_text)),
        conditional(takes_condition) {}
  std::string stem;
  std::string width;
  std::string operands;
  // Printed after " @ " at the end of the line, and left out when empty.
  std::string comment;
  bool conditional;  // takes the IT block's condition
};

// Follows op.wide rather than op.size, so a four-byte instruction shows ".w" only when that flag
// is set.
std::string width_of(const Op& op) { return op.wide ? ".w" : ""; }
std::string mnemonic(const Op& op) { return opcode_info(op.opcode).mnemonic; }

std::string shifted_register(const Op& op) {
  std::string text = reg(op.rm);
  // RRX must be handled before the table lookup, and it carries no amount. LSL #0 is the plain
  // register, while LSR by 3 of r2 gives "r2, lsr #3".
  if (op.shift == Shift::kRrx) return text + ", rrx";
  if (op.shift == Shift::kLsl && op.shift_amount == 0) return text;
  return text + ", " + kShiftNames[static_cast<unsigned>(op.shift)] + " " + immediate(op.shift_amount);
}

// Bit n stands for register n, so the list comes out in ascending order: 0x4010 gives "{r4, lr}".
std::string register_list(std::uint16_t registers) {
  std::string text = "{";
  for (std::uint8_t r = 0; r < 16; ++r) {
    if (!((registers >> r) & 1u)) continue;
    // A size above 1 means that a register already follows the brace, so a separator is due.
    if (text.size() > 1) text += ", ";
    text += reg(r);
  }
  return text + "}";
}

// Align(PC, 4) of the instruction at `address`, the base of literal loads and ADR.
std::uint32_t literal_base(std::uint32_t address) { return (address + 4) & ~3u; }

bool is_compare(Opcode opcode) {
  return opcode == Opcode::kTst || opcode == Opcode::kTeq || opcode == Opcode::kCmp || opcode == Opcode::kCmn;
}

// The 16-bit forms that name their destination once ("ands r0, r1", "add sp, #8").
bool two_operand_form(const Op& op) {
  if (op.size != 2 || op.rd != op.rn) return false;
  if (op.opcode != Opcode::kAdd && op.opcode != Opcode::kSub) return true;
  // Must come before the immediate test: "add sp, #4" has an immediate below 8 and would otherwise
  // be written with three operands.
  if (op.rd == kSp) return true;
  if (op.with_imm) return op.imm > 7;  // the imm8 encoding; imm3 ones name Rn
  return !op.setflags;                 // the high-register ADD
}

// The special spellings are tried first, then the forms that lack a register: MOV and MVN have no
// Rn, and compares have no Rd. What remains names Rd once or prints all three operands.
Text data_processing(const Op& op) {
  // Compares set the flags by definition, so their mnemonic never gets an "s".
  const std::string flags = op.setflags && !is_compare(op.opcode) ? "s" : "";
  const std::string operand2 = op.with_imm ? immediate(op.imm) : shifted_register(op);
  // Limited to 16-bit encodings; a 32-bit MOV with a shift keeps the mov spelling and its shifted
  // operand. A right shift by 3 that sets flags becomes "lsrs r0, r1, #3", and LSL #0 stays a mov.
  if (op.size == 2 && op.opcode == Opcode::kMov && !op.with_imm && !(op.shift == Shift::kLsl && op.shift_amount == 0)) {
    // LSL/LSR/ASR #imm5 are MOV with a shifted register, written as shifts.
    return {kShiftNames[static_cast<unsigned>(op.shift)] + flags, "",
            reg(op.rd) + ", " + reg(op.rm) + ", " + immediate(op.shift_amount)};
  }
  // The 16-bit RSB exists only with an immediate of zero, so "neg" says everything and operand2 is
  // dropped.
  if (op.size == 2 && op.opcode == Opcode::kRsb) return {"neg" + flags, "", reg(op.rd) + ", " + reg(op.rn)};
  const std::string stem = mnemonic(op) + std::string(op.plain_imm12 ? "w" : "") + flags;
  if (op.opcode == Opcode::kMov || op.opcode == Opcode::kMvn) {
    return {stem, width_of(op), reg(op.rd) + ", " + operand2};
  }
  if (is_compare(op.opcode)) return {stem, width_of(op), reg(op.rn) + ", " + operand2};
  if (two_operand_form(op)) return {stem, "", reg(op.rd) + ", " + operand2};
  return {stem, width_of(op), reg(op.rd) + ", " + reg(op.rn) + ", " + operand2};
}

// The operands show the raw offset and the comment shows the resolved address. At 0x102 with an
// added offset of 8 the base is 0x104, so the 16-bit form reads "add r0, pc, #8 @ (adr r0,
// 0x10c)".
Text adr(const Op& op, std::uint32_t address) {
  const std::uint32_t base = literal_base(address);
  const std::uint32_t target = op.add ? base + op.imm : base - op.imm;
  const std::string operands = reg(op.rd) + ", pc, " + immediate(op.imm);
  if (op.size == 2) return {"add", "", operands, "(adr " + reg(op.rd) + ", " + hex(target) + ")"};
  return {op.add ? "addw" : "subw", "", operands, hex(target)};
}

Text register_shift(const Op& op) {
  const std::string stem = mnemonic(op) + (op.setflags ? "s" : "");
  // In the 16-bit form the destination is also the value being shifted, so only the register with
  // the shift amount follows it.
  if (op.size == 2) return {stem, "", reg(op.rd) + ", " + reg(op.rm)};
  return {stem, width_of(op), reg(op.rd) + ", " + reg(op.rn) + ", " + reg(op.rm)};
}

Text multiply(const Op& op) {
  // The 16-bit MUL uses its destination as the second factor, so Rn is the only other register to
  // name.
  if (op.size == 2) return {mnemonic(op) + (op.setflags ? "s" : ""), "", reg(op.rd) + ", " + reg(op.rn)};
  return {mnemonic(op), width_of(op), reg(op.rd) + ", " + reg(op.rn) + ", " + reg(op.rm)};
}

Text saturate(const Op& op) {
  std::string operands = reg(op.rd) + ", " + immediate(op.imm) + ", " + reg(op.rm);
  // A zero amount means no shift and is omitted. Any shift other than ASR is written as lsl.
  if (op.shift_amount != 0) {
    operands += std::string(", ") + (op.shift == Shift::kAsr ? "asr " : "lsl ") + immediate(op.shift_amount);
  }
  return {mnemonic(op), "", operands};
}

Text extend(const Op& op) {
  std::string operands = reg(op.rd) + ", " + reg(op.rm);
  if (op.shift_amount != 0) operands += ", ror " + immediate(op.shift_amount);
  return {mnemonic(op), width_of(op), operands};
}

Text two_registers(const Op& op) { return {mnemonic(op), width_of(op), reg(op.rd) + ", " + reg(op.rm)}; }

// Prints the registers in the order the caller lists them; text_of() thereby sets the operand
// order of each form.
Text registers(const Op& op, std::initializer_list<std::uint8_t> list) {
  std::string operands;
  for (const std::uint8_t r : list) operands += (operands.empty() ? "" : ", ") + reg(r);
  return {mnemonic(op), "", operands};
}

// "[Rn", the start of an address operand. Appended, not concatenated: GCC 12
// at -O3 reads "[" + string as a memcpy that may overlap (-Wrestrict).
std::string address_base(const Op& op) {
  std::string text = "[";
  text += reg(op.rn);
  return text;
}

// The address operand of a single load or store; `comment` receives a literal's address.
std::string address_operand(const Op& op, std::uint32_t address, std::string& comment) {
  const std::string base = address_base(op);
  // Register offsets are finished here, so the immediate, write-back and literal handling below
  // applies only when there is no Rm.
  if (op.rm != kNoRegister) {
    if (op.shift_amount == 0) return base + ", " + reg(op.rm) + "]";
    return base + ", " + reg(op.rm) + ", lsl " + immediate(op.shift_amount) + "]";
  }
  if (op.rn == kPc) comment = hex(op.add ? literal_base(address) + op.imm : literal_base(address) - op.imm);
  // Post-indexed form, with the offset outside the bracket. A zero offset is forced to "#0" even
  // when op.add is false, unlike in load_store_dual().
  if (!op.index) return base + "], " + signed_immediate(op.add || op.imm == 0, op.imm);
  const std::string suffix = op.wback ? "]!" : "]";
  // The 16-bit encodings always show their offset; the 32-bit ones omit a zero, even #-0.
  if (op.imm == 0 && op.size == 4) return base + suffix;
  return base + ", " + signed_immediate(op.add, op.imm) + suffix;
}

Text load_store(const Op& op, std::uint32_t address) {
  // The operands start empty because address_operand() also fills text.comment, which must exist
  // first. The "t" belongs to the stem so that a condition follows it, as in "ldrteq".
  Text text{mnemonic(op) + (op.unprivileged ? "t" : ""), width_of(op), ""};
  text.operands = reg(op.rd) + ", " + address_operand(op, address, text.comment);
  return text;
}

// LDRD and STRD show a subtracted zero offset as #-0, and an added one not at all (objdump drops
// even the "!" of a zero pre-index).
Text load_store_dual(const Op& op, std::uint32_t address) {
  Text text{mnemonic(op), "", reg(op.rd) + ", " + reg(op.ra) + ", "};
  const std::string base = address_base(op);
  const std::string offset = signed_immediate(op.add, op.imm);
  if (op.rn == kPc) {
    text.comment = hex(op.add ? literal_base(address) + op.imm : literal_base(address) - op.imm);
  }
  // Post-indexing always shows its offset, even zero. Otherwise only an added zero is hidden: a
  // subtracted one prints as "[r1, #-0]".
  if (!op.index) {
    text.operands += base + "], " + offset;
  } else if (op.imm == 0 && op.add) {
    text.operands += base + "]";
  } else {
    text.operands += base + ", " + offset + (op.wback ? "]!" : "]");
  }
  return text;
}

// STREX names its status register first; the byte and halfword forms have no offset.
Text exclusive(const Op& op) {
  // op.ra holds the status register of a store and is kNoRegister for a load. A store with offset
  // 4 reads "strex r0, r1, [r2, #4]".
  std::string operands = op.ra != kNoRegister ? reg(op.ra) + ", " : "";
  operands += reg(op.rd) + ", [" + reg(op.rn);
  if (op.imm != 0) operands += ", " + immediate(op.imm);
  return {mnemonic(op), "", operands + "]"};
}

Text load_store_multiple(const Op& op) {
  const bool load = op.opcode == Opcode::kLdm;
  const std::string list = register_list(op.registers);
  // Only the 16-bit encodings based on sp become push and pop. The 32-bit ones keep the ldmia or
  // stmdb spelling with "sp!" and the width suffix.
  if (op.size == 2 && op.rn == kSp) return {load ? "pop" : "push", "", list};
  const std::string stem = mnemonic(op) + (op.add ? "ia" : "db");
  return {stem, width_of(op), reg(op.rn) + (op.wback ? "!" : "") + ", " + list};
}

Text preload(const Op& op, std::uint32_t address) {
  // op.ra carries the kind of hint here, not a register number, so it must not be passed to reg().
  Text text{op.ra == kHintPld ? "pld" : "pli", "", ""};
  text.operands = address_operand(op, address, text.comment);
  // The address text moves into the comment, replacing any literal address there, and has to be
  // copied before the operands are cleared. The result looks like "nop.w @ memory hint [r1, #4]".
  if (op.ra == kHintOther) {
    // ARMv7-M leaves these load forms to future hints: they execute as NOP.
    text.comment = "memory hint " + text.operands;
    text.stem = "nop";
    text.width = ".w";
    text.operands.clear();
  }
  return text;
}

Text branch(const Op& op, std::uint32_t address) {
  // The offset is a signed displacement held in 32 unsigned bits, and the sum relies on
  // wrap-around: at 0x100 an offset of 0xFFFFFFFC gives 0x100, a branch to itself. Unlike
  // literal_base(), nothing is aligned.
  const std::uint32_t target = address + 4 + op.imm;
  Text text{mnemonic(op), op.size == 2 ? ".n" : ".w", hex(target)};
  // A branch with its own condition puts it in the stem, ahead of ".n" or ".w", and turns off the
  // IT condition so that it is not printed twice. An unconditional branch can still take the
  // block's condition.
  if (op.cond != kAlways) {
    text.stem += kConditionNames[op.cond];
    text.conditional = false;
  }
  return text;
}

Text compare_branch(const Op& op, std::uint32_t address) {
  return {mnemonic(op), "", reg(op.rn) + ", " + hex(address + 4 + op.imm), "", false};
}

Text it(const Op& op) {
  std::string stem = "it";
  const unsigned mask = op.registers & 15u;
  // The lowest set bit of the mask ends the block: 0b1000 covers one instruction, 0b0100 two. The
  // mask must be nonzero, since countr_zero() would otherwise return 32 and the length would wrap.
  const unsigned length = 4 - static_cast<unsigned>(std::countr_zero(mask));
  for (unsigned slot = 1; slot < length; ++slot) {
    // Bit 3 describes the second instruction, bit 2 the third, bit 1 the fourth; a bit equal to
    // the condition's low bit means "then". For eq (low bit 0), mask 0b0100 gives "itt" and 0b1100
    // gives "ite".
    const bool then = ((mask >> (4 - slot)) & 1u) == (op.cond & 1u);
    stem += then ? 't' : 'e';
  }
  return {stem, "", kConditionNames[op.cond & 15u], "", false};
}

Text hint(const Op& op) {
  // The low four bits are the debug option, so 0xF3 prints as "dbg #3". This has to precede the
  // unnamed case, which would also match.
  if (op.opcode == Opcode::kNop && op.imm >= kHintDebugFirst) return {"dbg", "", immediate(op.imm & 15u)};
  // A NOP with a nonzero immediate shows the number in braces, for example "nop.w {5}", to keep it
  // apart from a plain nop.
  const bool unnamed = op.opcode == Opcode::kNop && op.imm != 0;
  return {mnemonic(op), width_of(op), unnamed ? format("{%u}", op.imm) : ""};
}

std::string special_register(const Op& op) {
  // Checked before the table, whose entry for 0 gives plain "APSR" and would lose the mask of an
  // MSR.
  if (op.opcode == Opcode::kMsr && op.imm == kSysmApsr) return kApsrMaskNames[op.registers & 3u];
  for (const SpecialRegister& special : kSpecialRegisters) {
    if (special.sysm == op.imm) return special.name;
  }
  return "<unknown>";
}

// DSB and DMB name their domain options; ISB has only SY.
Text barrier(const Op& op) {
  for (const BarrierOption& option : kBarrierOptions) {
    // For ISB any option but SY falls through to its number, so option 14 prints "st" after dsb
    // but "#14" after isb.
    if (option.value == op.imm && (op.opcode != Opcode::kIsb || option.value == kBarrierSy)) {
      return {mnemonic(op), "", option.name};
    }
  }
  return {mnemonic(op), "", immediate(op.imm)};
}

// setflags selects disable here instead of a flag update. Bit 1 of the immediate is i and bit 0 is
// f, so 3 with setflags gives "cpsid if".
Text cps(const Op& op) {
  std::string flags;
  if (op.imm & 2u) flags += 'i';
  if (op.imm & 1u) flags += 'f';
  return {op.setflags ? "cpsid" : "cpsie", "", flags, "", false};
}

Text text_of(const Op& op, std::uint32_t address) {
  switch (opcode_info(op.opcode).form) {
    case TextForm::kDataProcessing:
      return data_processing(op);
    case TextForm::kAdr:
      return adr(op, address);
    case TextForm::kRegisterShift:
      return register_shift(op);
    case TextForm::kMoveWide:
      return {mnemonic(op), "", reg(op.rd) + ", " + immediate(op.imm)};
    case TextForm::kMultiply:
      return multiply(op);
    case TextForm::kMultiplyAccumulate:
      return registers(op, {op.rd, op.rn, op.rm, op.ra});
    case TextForm::kLongMultiply:
      // op.ra serves as the second destination, the high half of the result, and therefore comes
      // right after op.rd.
      return registers(op, {op.rd, op.ra, op.rn, op.rm});
    case TextForm::kThreeRegisters:
      return registers(op, {op.rd, op.rn, op.rm});
    case TextForm::kSaturate:
      return saturate(op);
    case TextForm::kBitFieldExtract:
      // Here op.imm is already the width and is printed directly, whereas the insert form below
      // holds the msb in it.
      return {mnemonic(op), "",
              reg(op.rd) + ", " + reg(op.rn) + ", " + immediate(op.shift_amount) + ", " + immediate(op.imm)};
    case TextForm::kBitFieldInsert: {
      // The field runs from lsb to msb; when msb < lsb objdump shows the width wrapped to 32 bits.
      const std::uint32_t width = op.imm + 1 - op.shift_amount;
      const std::string source = op.rn != kNoRegister ? reg(op.rn) + ", " : "";
      return {mnemonic(op), "", reg(op.rd) + ", " + source + immediate(op.shift_amount) + ", " + immediate(width)};
    }
    case TextForm::kTwoRegisters:
      return two_registers(op);
    case TextForm::kExtend:
      return extend(op);
    case TextForm::kLoadStore:
      return load_store(op, address);
    case TextForm::kLoadStoreDual:
      return load_store_dual(op, address);
    case TextForm::kExclusive:
      return exclusive(op);
    case TextForm::kMultiple:
      return load_store_multiple(op);
    case TextForm::kPreload:
      return preload(op, address);
    case TextForm::kBranch:
      return branch(op, address);
    case TextForm::kBranchLink:
      return {mnemonic(op), "", hex(address + 4 + op.imm)};
    case TextForm::kBranchRegister:
      return {mnemonic(op), "", reg(op.rm)};
    case TextForm::kCompareBranch:
      return compare_branch(op, address);
    case TextForm::kTableByte:
      return {mnemonic(op), "", "[" + reg(op.rn) + ", " + reg(op.rm) + "]"};
    case TextForm::kTableHalfword:
      return {mnemonic(op), "", "[" + reg(op.rn) + ", " + reg(op.rm) + ", lsl #1]"};
    case TextForm::kIt:
      return it(op);
    case TextForm::kHint:
      return hint(op);
    case TextForm::kMrs:
      return {mnemonic(op), "", reg(op.rd) + ", " + special_register(op)};
    case TextForm::kMsr:
      return {mnemonic(op), "", special_register(op) + ", " + reg(op.rn)};
    case TextForm::kCps:
      return cps(op);
    case TextForm::kBarrier:
      return barrier(op);
    case TextForm::kBare:
      return {mnemonic(op), "", ""};
    case TextForm::kSvc:
      return {mnemonic(op), "", format("%u", op.imm)};
    case TextForm::kBkpt:
      // BKPT executes regardless of the IT condition, so none is shown.
      return {mnemonic(op), "", format("0x%04x", op.imm), "", false};
    case TextForm::kUdf:
      return {mnemonic(op), width_of(op), immediate(op.imm)};
    case TextForm::kUnknown:
      break;
  }
  return {mnemonic(op), "", "", "", false};
}

}  // namespace

// The condition goes between stem and width: stem "add", condition eq and width ".w" join to
// "addeq.w". The address matters only for PC-relative operands and branch targets, and
// it_condition must be the one that applies to this very instruction.
std::string disassemble(const Op& op, std::uint32_t address, std::uint8_t it_condition) {
  const Text text = text_of(op, address);
  std::string line = text.stem;
  if (text.conditional && it_condition != kOutsideItBlock) line += kConditionNames[it_condition & 15u];
  line += text.width;
  if (!text.operands.empty()) line += " " + text.operands;
  if (!text.comment.empty()) line += " @ " + text.comment;
  return line;
}

void ItBlockTracker::advance(const Op& op) {
  if (op.opcode == Opcode::kIt) {
    // Packs the condition into the high four bits and the mask into the low four: condition 1 with
    // mask 0b1000 gives 0x18. The new state describes the instruction after the IT, so advance()
    // has to run once per instruction, in order, after that instruction's own condition has been
    // read.
    state_ = static_cast<std::uint8_t>(op.cond << 4 | (op.registers & 15u));
  } else {
    state_ = it_advance(state_);
  }
}

}  // namespace qor::sim::m3
