// Unified-syntax text of decoded instructions. The spelling follows GNU
// objdump's Thumb output (suffix order "adds" + "eq" + ".w", decimal data
// immediates, registers listed one by one), so that a listing of ours reads
// like a listing of the image, and the decoder can be compared with objdump.

#include "sim/cortex_m3/disassembler.h"

#include <array>
#include <bit>
#include <cstdio>
#include <utility>

#include "sim/cortex_m3/arch.h"

namespace qor::sim::m3 {
namespace {

constexpr std::uint8_t kSp = 13;
constexpr std::uint8_t kPc = 15;

constexpr std::array<const char*, 16> kRegisterNames = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                                        "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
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
constexpr std::array<const char*, 4> kApsrMaskNames = {"APSR", "APSR_g", "APSR_nzcvq", "APSR_nzcvqg"};
constexpr std::uint32_t kSysmApsr = 0;

constexpr std::uint32_t kHintDebugFirst = 0xF0;

std::string format(const char* pattern, std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}
std::string hex(std::uint32_t value) { return format("0x%x", value); }
std::string immediate(std::uint32_t value) { return format("#%u", value); }
std::string signed_immediate(bool add, std::uint32_t value) { return (add ? "#" : "#-") + format("%u", value); }
std::string reg(std::uint8_t r) { return kRegisterNames[r & 15u]; }

// The text as mnemonic, condition slot and operands: the condition goes
// between the mnemonic's stem ("adds") and its width suffix (".w").
struct Text {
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
  std::string comment;
  bool conditional;  // takes the IT block's condition
};

std::string width_of(const Op& op) { return op.wide ? ".w" : ""; }

std::string shifted_register(const Op& op) {
  std::string text = reg(op.rm);
  if (op.shift == Shift::kRrx) return text + ", rrx";
  if (op.shift == Shift::kLsl && op.shift_amount == 0) return text;
  return text + ", " + kShiftNames[static_cast<unsigned>(op.shift)] + " " + immediate(op.shift_amount);
}

std::string register_list(std::uint16_t registers) {
  std::string text = "{";
  for (std::uint8_t r = 0; r < 16; ++r) {
    if (!((registers >> r) & 1u)) continue;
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

const char* data_processing_name(Opcode opcode) {
  switch (opcode) {
    case Opcode::kAnd:
      return "and";
    case Opcode::kBic:
      return "bic";
    case Opcode::kOrr:
      return "orr";
    case Opcode::kOrn:
      return "orn";
    case Opcode::kEor:
      return "eor";
    case Opcode::kMov:
      return "mov";
    case Opcode::kMvn:
      return "mvn";
    case Opcode::kTst:
      return "tst";
    case Opcode::kTeq:
      return "teq";
    case Opcode::kAdd:
      return "add";
    case Opcode::kAdc:
      return "adc";
    case Opcode::kSub:
      return "sub";
    case Opcode::kSbc:
      return "sbc";
    case Opcode::kRsb:
      return "rsb";
    case Opcode::kCmp:
      return "cmp";
    default:
      return "cmn";
  }
}

// The 16-bit forms that name their destination once ("ands r0, r1", "add sp, #8").
bool two_operand_form(const Op& op) {
  if (op.size != 2 || op.rd != op.rn) return false;
  if (op.opcode != Opcode::kAdd && op.opcode != Opcode::kSub) return true;
  if (op.rd == kSp) return true;
  if (op.with_imm) return op.imm > 7;  // the imm8 encoding; imm3 ones name Rn
  return !op.setflags;                 // the high-register ADD
}

Text data_processing(const Op& op) {
  const std::string flags = op.setflags && !is_compare(op.opcode) ? "s" : "";
  const std::string operand2 = op.with_imm ? immediate(op.imm) : shifted_register(op);
  if (op.size == 2 && op.opcode == Opcode::kMov && !op.with_imm && !(op.shift == Shift::kLsl && op.shift_amount == 0)) {
    // LSL/LSR/ASR #imm5 are MOV with a shifted register, written as shifts.
    return {kShiftNames[static_cast<unsigned>(op.shift)] + flags, "",
            reg(op.rd) + ", " + reg(op.rm) + ", " + immediate(op.shift_amount)};
  }
  if (op.size == 2 && op.opcode == Opcode::kRsb) return {"neg" + flags, "", reg(op.rd) + ", " + reg(op.rn)};
  const std::string stem = data_processing_name(op.opcode) + std::string(op.plain_imm12 ? "w" : "") + flags;
  if (op.opcode == Opcode::kMov || op.opcode == Opcode::kMvn) {
    return {stem, width_of(op), reg(op.rd) + ", " + operand2};
  }
  if (is_compare(op.opcode)) return {stem, width_of(op), reg(op.rn) + ", " + operand2};
  if (two_operand_form(op)) return {stem, "", reg(op.rd) + ", " + operand2};
  return {stem, width_of(op), reg(op.rd) + ", " + reg(op.rn) + ", " + operand2};
}

Text adr(const Op& op, std::uint32_t address) {
  const std::uint32_t base = literal_base(address);
  const std::uint32_t target = op.add ? base + op.imm : base - op.imm;
  const std::string operands = reg(op.rd) + ", pc, " + immediate(op.imm);
  if (op.size == 2) return {"add", "", operands, "(adr " + reg(op.rd) + ", " + hex(target) + ")"};
  return {op.add ? "addw" : "subw", "", operands, hex(target)};
}

Text register_shift(const Op& op, const char* name) {
  const std::string stem = std::string(name) + (op.setflags ? "s" : "");
  if (op.size == 2) return {stem, "", reg(op.rd) + ", " + reg(op.rm)};
  return {stem, width_of(op), reg(op.rd) + ", " + reg(op.rn) + ", " + reg(op.rm)};
}

Text multiply(const Op& op) {
  if (op.size == 2) return {op.setflags ? "muls" : "mul", "", reg(op.rd) + ", " + reg(op.rn)};
  return {"mul", width_of(op), reg(op.rd) + ", " + reg(op.rn) + ", " + reg(op.rm)};
}

Text saturate(const Op& op, const char* name) {
  std::string operands = reg(op.rd) + ", " + immediate(op.imm) + ", " + reg(op.rm);
  if (op.shift_amount != 0) {
    operands += std::string(", ") + (op.shift == Shift::kAsr ? "asr " : "lsl ") + immediate(op.shift_amount);
  }
  return {name, "", operands};
}

Text extend(const Op& op, const char* name) {
  std::string operands = reg(op.rd) + ", " + reg(op.rm);
  if (op.shift_amount != 0) operands += ", ror " + immediate(op.shift_amount);
  return {name, width_of(op), operands};
}

Text two_registers(const Op& op, const char* name) { return {name, width_of(op), reg(op.rd) + ", " + reg(op.rm)}; }

Text three_registers(const char* name, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return {name, "", reg(a) + ", " + reg(b) + ", " + reg(c)};
}

Text four_registers(const char* name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {name, "", reg(a) + ", " + reg(b) + ", " + reg(c) + ", " + reg(d)};
}

// The address operand of a single load or store; `comment` receives a literal's address.
std::string address_operand(const Op& op, std::uint32_t address, std::string& comment) {
  const std::string base = "[" + reg(op.rn);
  if (op.rm != kNoRegister) {
    if (op.shift_amount == 0) return base + ", " + reg(op.rm) + "]";
    return base + ", " + reg(op.rm) + ", lsl " + immediate(op.shift_amount) + "]";
  }
  if (op.rn == kPc) comment = hex(op.add ? literal_base(address) + op.imm : literal_base(address) - op.imm);
  if (!op.index) return base + "], " + signed_immediate(op.add || op.imm == 0, op.imm);
  const std::string suffix = op.wback ? "]!" : "]";
  // The 16-bit encodings always show their offset; the 32-bit ones omit a zero, even #-0.
  if (op.imm == 0 && op.size == 4) return base + suffix;
  return base + ", " + signed_immediate(op.add, op.imm) + suffix;
}

const char* single_name(Opcode opcode) {
  switch (opcode) {
    case Opcode::kLdr:
      return "ldr";
    case Opcode::kLdrb:
      return "ldrb";
    case Opcode::kLdrh:
      return "ldrh";
    case Opcode::kLdrsb:
      return "ldrsb";
    case Opcode::kLdrsh:
      return "ldrsh";
    case Opcode::kStr:
      return "str";
    case Opcode::kStrb:
      return "strb";
    default:
      return "strh";
  }
}

Text load_store(const Op& op, std::uint32_t address) {
  Text text{std::string(single_name(op.opcode)) + (op.unprivileged ? "t" : ""), width_of(op), ""};
  text.operands = reg(op.rd) + ", " + address_operand(op, address, text.comment);
  return text;
}

// LDRD and STRD show a subtracted zero offset as #-0, and an added one not at all (objdump drops
// even the "!" of a zero pre-index).
Text load_store_dual(const Op& op, std::uint32_t address) {
  Text text{op.opcode == Opcode::kLdrd ? "ldrd" : "strd", "", reg(op.rd) + ", " + reg(op.ra) + ", "};
  const std::string base = "[" + reg(op.rn);
  const std::string offset = signed_immediate(op.add, op.imm);
  if (op.rn == kPc) {
    text.comment = hex(op.add ? literal_base(address) + op.imm : literal_base(address) - op.imm);
  }
  if (!op.index) {
    text.operands += base + "], " + offset;
  } else if (op.imm == 0 && op.add) {
    text.operands += base + "]";
  } else {
    text.operands += base + ", " + offset + (op.wback ? "]!" : "]");
  }
  return text;
}

const char* exclusive_name(Opcode opcode) {
  switch (opcode) {
    case Opcode::kLdrex:
      return "ldrex";
    case Opcode::kLdrexb:
      return "ldrexb";
    case Opcode::kLdrexh:
      return "ldrexh";
    case Opcode::kStrex:
      return "strex";
    case Opcode::kStrexb:
      return "strexb";
    default:
      return "strexh";
  }
}

// STREX names its status register first; the byte and halfword forms have no offset.
Text exclusive(const Op& op) {
  const char* name = exclusive_name(op.opcode);
  std::string operands = op.ra != kNoRegister ? reg(op.ra) + ", " : "";
  operands += reg(op.rd) + ", [" + reg(op.rn);
  if (op.imm != 0) operands += ", " + immediate(op.imm);
  return {name, "", operands + "]"};
}

Text load_store_multiple(const Op& op) {
  const bool load = op.opcode == Opcode::kLdm;
  const std::string list = register_list(op.registers);
  if (op.size == 2 && op.rn == kSp) return {load ? "pop" : "push", "", list};
  const std::string stem = std::string(load ? "ldm" : "stm") + (op.add ? "ia" : "db");
  return {stem, width_of(op), reg(op.rn) + (op.wback ? "!" : "") + ", " + list};
}

Text preload(const Op& op, std::uint32_t address) {
  Text text{op.ra == kHintPld ? "pld" : "pli", "", ""};
  text.operands = address_operand(op, address, text.comment);
  if (op.ra == kHintOther) {
    // ARMv7-M leaves these load forms to future hints: they execute as NOP.
    text.comment = "memory hint " + text.operands;
    text.stem = "nop";
    text.width = ".w";
    text.operands.clear();
  }
  return text;
}

Text branch(const Op& op, std::uint32_t address, const char* name) {
  const std::uint32_t target = address + 4 + op.imm;
  Text text{name, op.size == 2 ? ".n" : ".w", hex(target)};
  if (op.cond != kAlways) {
    text.stem += kConditionNames[op.cond];
    text.conditional = false;
  }
  return text;
}

Text compare_branch(const Op& op, std::uint32_t address, const char* name) {
  return {name, "", reg(op.rn) + ", " + hex(address + 4 + op.imm), "", false};
}

Text it(const Op& op) {
  std::string stem = "it";
  const unsigned mask = op.registers & 15u;
  const unsigned length = 4 - static_cast<unsigned>(std::countr_zero(mask));
  for (unsigned slot = 1; slot < length; ++slot) {
    const bool then = ((mask >> (4 - slot)) & 1u) == (op.cond & 1u);
    stem += then ? 't' : 'e';
  }
  return {stem, "", kConditionNames[op.cond & 15u], "", false};
}

Text hint(const Op& op, const char* name) {
  if (op.opcode == Opcode::kNop && op.imm >= kHintDebugFirst) return {"dbg", "", immediate(op.imm & 15u)};
  const bool unnamed = op.opcode == Opcode::kNop && op.imm != 0;
  return {name, width_of(op), unnamed ? format("{%u}", op.imm) : ""};
}

std::string special_register(const Op& op) {
  if (op.opcode == Opcode::kMsr && op.imm == kSysmApsr) return kApsrMaskNames[op.registers & 3u];
  for (const SpecialRegister& special : kSpecialRegisters) {
    if (special.sysm == op.imm) return special.name;
  }
  return "<unknown>";
}

// DSB and DMB name their domain options; ISB has only SY.
Text barrier(const Op& op, const char* name) {
  for (const BarrierOption& option : kBarrierOptions) {
    if (option.value == op.imm && (op.opcode != Opcode::kIsb || option.value == kBarrierSy)) {
      return {name, "", option.name};
    }
  }
  return {name, "", immediate(op.imm)};
}

Text cps(const Op& op) {
  std::string flags;
  if (op.imm & 2u) flags += 'i';
  if (op.imm & 1u) flags += 'f';
  return {op.setflags ? "cpsid" : "cpsie", "", flags, "", false};
}

Text control(const Op& op, std::uint32_t address) {
  switch (op.opcode) {
    case Opcode::kB:
      return branch(op, address, "b");
    case Opcode::kBl:
      return {"bl", "", hex(address + 4 + op.imm)};
    case Opcode::kBx:
      return {"bx", "", reg(op.rm)};
    case Opcode::kBlx:
      return {"blx", "", reg(op.rm)};
    case Opcode::kCbz:
      return compare_branch(op, address, "cbz");
    case Opcode::kCbnz:
      return compare_branch(op, address, "cbnz");
    case Opcode::kTbb:
      return {"tbb", "", "[" + reg(op.rn) + ", " + reg(op.rm) + "]"};
    case Opcode::kTbh:
      return {"tbh", "", "[" + reg(op.rn) + ", " + reg(op.rm) + ", lsl #1]"};
    case Opcode::kIt:
      return it(op);
    case Opcode::kNop:
      return hint(op, "nop");
    case Opcode::kYield:
      return hint(op, "yield");
    case Opcode::kWfe:
      return hint(op, "wfe");
    case Opcode::kWfi:
      return hint(op, "wfi");
    case Opcode::kSev:
      return hint(op, "sev");
    case Opcode::kMrs:
      return {"mrs", "", reg(op.rd) + ", " + special_register(op)};
    case Opcode::kMsr:
      return {"msr", "", special_register(op) + ", " + reg(op.rn)};
    case Opcode::kCps:
      return cps(op);
    case Opcode::kDmb:
      return barrier(op, "dmb");
    case Opcode::kDsb:
      return barrier(op, "dsb");
    case Opcode::kIsb:
      return barrier(op, "isb");
    case Opcode::kClrex:
      return {"clrex", "", ""};
    case Opcode::kSvc:
      return {"svc", "", format("%u", op.imm)};
    case Opcode::kBkpt:
      return {"bkpt", "", format("0x%04x", op.imm), "", false};
    case Opcode::kUdf:
      return {"udf", width_of(op), immediate(op.imm)};
    case Opcode::kCoprocessor:
      return {"<coprocessor>", "", "", "", false};
    default:
      return {"<undefined>", "", "", "", false};
  }
}

Text text_of(const Op& op, std::uint32_t address) {
  switch (op.opcode) {
    case Opcode::kAnd:
    case Opcode::kBic:
    case Opcode::kOrr:
    case Opcode::kOrn:
    case Opcode::kEor:
    case Opcode::kMov:
    case Opcode::kMvn:
    case Opcode::kTst:
    case Opcode::kTeq:
    case Opcode::kAdd:
    case Opcode::kAdc:
    case Opcode::kSub:
    case Opcode::kSbc:
    case Opcode::kRsb:
    case Opcode::kCmp:
    case Opcode::kCmn:
      return data_processing(op);
    case Opcode::kAdr:
      return adr(op, address);
    case Opcode::kLslReg:
      return register_shift(op, "lsl");
    case Opcode::kLsrReg:
      return register_shift(op, "lsr");
    case Opcode::kAsrReg:
      return register_shift(op, "asr");
    case Opcode::kRorReg:
      return register_shift(op, "ror");
    case Opcode::kMovw:
      return {"movw", "", reg(op.rd) + ", " + immediate(op.imm)};
    case Opcode::kMovt:
      return {"movt", "", reg(op.rd) + ", " + immediate(op.imm)};
    case Opcode::kMul:
      return multiply(op);
    case Opcode::kMla:
      return four_registers("mla", op.rd, op.rn, op.rm, op.ra);
    case Opcode::kMls:
      return four_registers("mls", op.rd, op.rn, op.rm, op.ra);
    case Opcode::kSmull:
      return four_registers("smull", op.rd, op.ra, op.rn, op.rm);
    case Opcode::kUmull:
      return four_registers("umull", op.rd, op.ra, op.rn, op.rm);
    case Opcode::kSmlal:
      return four_registers("smlal", op.rd, op.ra, op.rn, op.rm);
    case Opcode::kUmlal:
      return four_registers("umlal", op.rd, op.ra, op.rn, op.rm);
    case Opcode::kSdiv:
      return three_registers("sdiv", op.rd, op.rn, op.rm);
    case Opcode::kUdiv:
      return three_registers("udiv", op.rd, op.rn, op.rm);
    case Opcode::kSsat:
      return saturate(op, "ssat");
    case Opcode::kUsat:
      return saturate(op, "usat");
    case Opcode::kSbfx:
    case Opcode::kUbfx:
      return {op.opcode == Opcode::kSbfx ? "sbfx" : "ubfx", "",
              reg(op.rd) + ", " + reg(op.rn) + ", " + immediate(op.shift_amount) + ", " + immediate(op.imm)};
    case Opcode::kBfi:
    case Opcode::kBfc: {
      // The field runs from lsb to msb; when msb < lsb objdump shows the width wrapped to 32 bits.
      const std::uint32_t width = op.imm + 1 - op.shift_amount;
      const std::string source = op.opcode == Opcode::kBfi ? reg(op.rn) + ", " : "";
      return {op.opcode == Opcode::kBfi ? "bfi" : "bfc", "",
              reg(op.rd) + ", " + source + immediate(op.shift_amount) + ", " + immediate(width)};
    }
    case Opcode::kClz:
      return two_registers(op, "clz");
    case Opcode::kRbit:
      return two_registers(op, "rbit");
    case Opcode::kRev:
      return two_registers(op, "rev");
    case Opcode::kRev16:
      return two_registers(op, "rev16");
    case Opcode::kRevsh:
      return two_registers(op, "revsh");
    case Opcode::kSxtb:
      return extend(op, "sxtb");
    case Opcode::kSxth:
      return extend(op, "sxth");
    case Opcode::kUxtb:
      return extend(op, "uxtb");
    case Opcode::kUxth:
      return extend(op, "uxth");
    case Opcode::kLdr:
    case Opcode::kLdrb:
    case Opcode::kLdrh:
    case Opcode::kLdrsb:
    case Opcode::kLdrsh:
    case Opcode::kStr:
    case Opcode::kStrb:
    case Opcode::kStrh:
      return load_store(op, address);
    case Opcode::kLdrd:
    case Opcode::kStrd:
      return load_store_dual(op, address);
    case Opcode::kLdrex:
    case Opcode::kLdrexb:
    case Opcode::kLdrexh:
    case Opcode::kStrex:
    case Opcode::kStrexb:
    case Opcode::kStrexh:
      return exclusive(op);
    case Opcode::kLdm:
    case Opcode::kStm:
      return load_store_multiple(op);
    case Opcode::kPreload:
      return preload(op, address);
    default:
      return control(op, address);
  }
}

}  // namespace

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
    state_ = static_cast<std::uint8_t>(op.cond << 4 | (op.registers & 15u));
  } else {
    state_ = it_advance(state_);
  }
}

}  // namespace qor::sim::m3
