#include "decode_comparison.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "objdump_listing.h"
#include "sim/cortex_m3/disassembler.h"

namespace qor::test {
namespace {

using sim::m3::Op;
using sim::m3::Opcode;

// An instruction as one number: hw1 in the upper half, hw2 (0 for 16-bit ones) in the lower.
using Word = std::uint32_t;
Word word_of(std::uint16_t hw1, std::uint16_t hw2) { return static_cast<Word>(hw1) << 16 | hw2; }

// ---- normalisation ----

bool is_word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// objdump's spellings that differ from ours without differing in meaning.
struct Alias {
  std::string_view objdump;
  std::string_view ours;
};
constexpr std::array<Alias, 13> kAliases = {{
    {"sl", "r10"},
    {"fp", "r11"},
    {"ip", "r12"},
    // ARM's old names of the non-shareable barrier options.
    {"un", "nsh"},
    {"unst", "nshst"},
    // The A-profile names objdump gives the M-profile APSR and the bits an MSR writes.
    {"CPSR", "APSR"},
    {"CPSR_f", "APSR_nzcvq"},
    {"CPSR_s", "APSR_g"},
    {"CPSR_fs", "APSR_nzcvqg"},
    // Barrier options that ARMv8 named and ARMv7-M leaves reserved (they act as SY).
    {"ld", "#13"},
    {"ishld", "#9"},
    {"nshld", "#5"},
    {"oshld", "#1"},
}};

std::string canonical_word(const std::string& word) {
  if (std::isdigit(static_cast<unsigned char>(word[0]))) {
    const bool hex = word.size() > 2 && (word[1] == 'x' || word[1] == 'X');
    return std::to_string(std::strtoull(word.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10));
  }
  for (const Alias& alias : kAliases) {
    if (alias.objdump == word) return std::string(alias.ours);
  }
  return word;
}

// Operands split at the commas outside brackets and braces.
std::vector<std::string> split_operands(const std::string& operands) {
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  for (const char c : operands) {
    if (c == '[' || c == '{' || c == '(') ++depth;
    if (c == ']' || c == '}' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    if (c == ' ' && current.empty()) continue;
    current += c;
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

std::string canonical_operands(const std::string& operands) {
  std::string result;
  bool pending_space = false;
  for (std::size_t i = 0; i < operands.size();) {
    const char c = operands[i];
    if (c == ' ' || c == '\t') {
      pending_space = true;
      ++i;
      continue;
    }
    if (pending_space && !result.empty()) result += ' ';
    pending_space = false;
    if (!is_word_character(c)) {
      result += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < operands.size() && is_word_character(operands[end])) ++end;
    result += canonical_word(operands.substr(i, end - i));
    i = end;
  }
  return result;
}

// Data-processing mnemonics whose 16-bit forms objdump writes with Rd once.
constexpr std::array<std::string_view, 15> kRdnStems = {"and", "eor", "lsl", "lsr", "asr", "adc", "sbc", "ror",
                                                        "orr", "bic", "add", "sub", "mul", "orn", "rsb"};
constexpr std::array<std::string_view, 16> kConditions = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                                          "hi", "ls", "ge", "lt", "gt", "le", "al", "<und>"};

bool is_condition(std::string_view text) {
  for (const std::string_view condition : kConditions) {
    if (text == condition) return true;
  }
  return false;
}

// "adds", "addeq", "addseq.w" and the like: a data-processing stem with flag, condition and width suffixes.
bool is_rdn_mnemonic(std::string_view mnemonic) {
  if (const auto dot = mnemonic.find('.'); dot != std::string_view::npos) mnemonic = mnemonic.substr(0, dot);
  for (const std::string_view stem : kRdnStems) {
    if (mnemonic.substr(0, stem.size()) != stem) continue;
    std::string_view rest = mnemonic.substr(stem.size());
    if (!rest.empty() && rest.front() == 's') rest.remove_prefix(1);
    if (rest.empty() || is_condition(rest)) return true;
  }
  return false;
}

// The mnemonic without width, data-type and IT-condition suffixes: "addeq.w" in an EQ block is "add".
std::string stem_of(const std::string& normalised, std::uint8_t it_condition) {
  std::string mnemonic = normalised.substr(0, normalised.find(' '));
  if (const auto dot = mnemonic.find('.'); dot != std::string::npos) mnemonic.resize(dot);
  if (it_condition != sim::m3::kOutsideItBlock) {
    const std::string_view condition = kConditions[it_condition & 15u];
    if (mnemonic.size() > condition.size() && mnemonic.ends_with(condition)) {
      mnemonic.resize(mnemonic.size() - condition.size());
    }
  }
  return mnemonic;
}

// ---- what objdump decodes that ARMv7-M does not have, or has otherwise ----

// objdump decodes the A and R profiles, ARMv8 and the DSP extension too. In
// these families every encoding is undefined on a Cortex-M3 (UNDEFINSTR).
struct Family {
  const char* what;
  std::vector<std::string> mnemonics;
};

std::vector<std::string> product(std::initializer_list<const char*> prefixes,
                                 std::initializer_list<const char*> suffixes) {
  std::vector<std::string> names;
  for (const char* prefix : prefixes) {
    for (const char* suffix : suffixes) names.push_back(std::string(prefix) + suffix);
  }
  return names;
}

const std::vector<Family>& superset_families() {
  static const std::vector<Family> kFamilies = {
      {"DSP: parallel add and subtract",
       product({"s", "q", "sh", "u", "uq", "uh"}, {"add8", "add16", "asx", "sax", "sub8", "sub16"})},
      {"DSP: saturating add and subtract", {"qadd", "qsub", "qdadd", "qdsub"}},
      {"DSP: halfword, dual and most-significant-word multiplies, UMAAL, USAD8",
       {"smlabb", "smlabt",  "smlatb",  "smlatt",  "smlawb",  "smlawt",  "smulbb", "smulbt", "smultb", "smultt",
        "smulwb", "smulwt",  "smlalbb", "smlalbt", "smlaltb", "smlaltt", "smlad",  "smladx", "smlsd",  "smlsdx",
        "smlald", "smlaldx", "smlsld",  "smlsldx", "smuad",   "smuadx",  "smusd",  "smusdx", "smmla",  "smmlar",
        "smmls",  "smmlsr",  "smmul",   "smmulr",  "umaal",   "usad8",   "usada8"}},
      {"DSP: packing, select, extend-and-add, 16-bit saturation",
       {"pkhbt", "pkhtb", "sel", "sxtab", "sxtah", "sxtab16", "sxtb16", "uxtab", "uxtah", "uxtab16", "uxtb16", "ssat16",
        "usat16"}},
      {"ARMv7-A/R: SETEND, SRS, RFE, SMC, HVC, LDREXD, STREXD, Advanced SIMD element loads and stores",
       {"setend", "srsdb", "srsia", "rfedb", "rfeia", "smc", "hvc", "ldrexd", "strexd", "vld1", "vld2", "vld3", "vld4",
        "vst1", "vst2", "vst3", "vst4"}},
      {"ARMv8-A/R: HLT, SETPAN, CRC32, SB, DCPS",
       {"hlt", "setpan", "crc32b", "crc32h", "crc32w", "crc32cb", "crc32ch", "crc32cw", "sb", "dcps0", "dcps1", "dcps2",
        "dcps3"}},
      {"ARMv8-M: load-acquire and store-release, TT, SG, BXNS, BLXNS",
       {"lda",    "ldab",   "ldah",   "ldaex", "ldaexb", "ldaexh", "ldaexd", "stl", "stlb", "stlh", "stlex",
        "stlexb", "stlexh", "stlexd", "tt",    "ttt",    "tta",    "ttat",   "sg",  "bxns", "blxns"}},
      {"ARMv8.1-M: branch future, low-overhead loops, PACBTI",
       {"bf", "bfl", "bfcsel", "bfx", "bflx", "wls", "wlstp", "dls", "dlstp", "le", "letp", "lctp", "pacg", "autg",
        "bxaut"}},
  };
  return kFamilies;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& entry : names) {
    if (entry == name) return true;
  }
  return false;
}

const Family* superset_family(const std::string& stem) {
  for (const Family& family : superset_families()) {
    if (contains(family.mnemonics, stem)) return &family;
  }
  return nullptr;
}

// A class of encodings, told by their bits.
struct EncodingClass {
  const char* what;
  bool (*matches)(std::uint16_t hw1, std::uint16_t hw2);
};

template <std::size_t N>
const EncodingClass* find_class(const std::array<EncodingClass, N>& classes, std::uint16_t hw1, std::uint16_t hw2) {
  for (const EncodingClass& row : classes) {
    if (row.matches(hw1, hw2)) return &row;
  }
  return nullptr;
}

// Encodings that are undefined on ARMv7-M, or UNPREDICTABLE and decoded as
// undefined by the core, but that objdump decodes (reading them as an A
// profile instruction, or ignoring bits ARMv7-M gives meaning to).
constexpr std::array<EncodingClass, 9> kUndefinedEncodings = {{
    {"BLX (immediate): there is no ARM state",
     [](std::uint16_t hw1, std::uint16_t hw2) { return (hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xC000u; }},
    {"BXJ, SUBS PC, LR, MRS and MSR of SPSR: A profile (hw1 F39x, F3Cx, F3Dx, F3Fx)",
     [](std::uint16_t hw1, std::uint16_t hw2) {
       const unsigned op = hw1 & 0xFFF0u;
       return (hw2 & 0xD000u) == 0x8000u && (op == 0xF390u || op == 0xF3C0u || op == 0xF3D0u || op == 0xF3F0u);
     }},
    {"CPS.W and CPS #mode: A profile (hints with hw2[10:8] != 0)",
     [](std::uint16_t hw1, std::uint16_t hw2) {
       return (hw1 & 0xFFF0u) == 0xF3A0u && (hw2 & 0xD000u) == 0x8000u && (hw2 & 0x0700u) != 0;
     }},
    {"loads and stores with a register offset and hw2[11:6] != 000000 (objdump ignores those bits)",
     [](std::uint16_t hw1, std::uint16_t hw2) {
       return (hw1 & 0xFE80u) == 0xF800u && (hw1 & 0xFu) != 0xFu && (hw2 & 0x0800u) == 0 && (hw2 & 0x07C0u) != 0;
     }},
    {"stores with Rn = PC", [](std::uint16_t hw1, std::uint16_t) { return (hw1 & 0xFE1Fu) == 0xF80Fu; }},
    {"PUSH, POP, LDM and STM of no register (UNPREDICTABLE)",
     [](std::uint16_t hw1, std::uint16_t) {
       return (hw1 & 0xF6FFu) == 0xB400u || ((hw1 & 0xF000u) == 0xC000u && (hw1 & 0xFFu) == 0);
     }},
    {"MSR with mask 00 (UNPREDICTABLE)",
     [](std::uint16_t hw1, std::uint16_t hw2) {
       return (hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xD000u) == 0x8000u && (hw2 & 0x0C00u) == 0;
     }},
    {"CPSIE and CPSID of neither I nor F (UNPREDICTABLE)",
     [](std::uint16_t hw1, std::uint16_t) { return (hw1 & 0xFFE3u) == 0xB660u; }},
    {"modified immediates that replicate a zero byte (UNPREDICTABLE; objdump: #0)",
     [](std::uint16_t hw1, std::uint16_t hw2) {
       return (hw1 & 0xFE00u) == 0xF000u && (hw2 & 0xC0FFu) == 0 && (hw2 & 0x3000u) != 0;
     }},
}};

// Bits the architecture marks (0) or (1): other values are UNPREDICTABLE.
// objdump calls such encodings undefined (or ignores the bits); the core
// decodes them as if the bits were right, which is checked by asking objdump
// about the encoding with the bits corrected.
struct ShouldBeBits {
  const char* what;
  Word mask;
  Word value;
  Word (*corrected)(Word word);
};
constexpr std::array<ShouldBeBits, 15> kShouldBeBits = {{
    {"data processing (shifted register): hw2[15] is (0)", 0xFE000000u, 0xEA000000u,
     [](Word w) { return w & ~0x8000u; }},
    {"SSAT, USAT, SBFX, UBFX, BFI, BFC: hw1[10] and hw2[5] are (0)", 0xFB108000u, 0xF3000000u,
     [](Word w) { return w & ~0x04000020u; }},
    {"MRS: hw1[3:0] are (1), hw2[13] is (0)", 0xFFF0D000u, 0xF3E08000u,
     [](Word w) { return (w | 0x000F0000u) & ~0x2000u; }},
    {"MSR: hw2[13] and hw2[9:8] are (0)", 0xFFF0D000u, 0xF3808000u, [](Word w) { return w & ~0x2300u; }},
    {"hints: hw1[3:0] are (1), hw2[13] and hw2[11] are (0)", 0xFFF0D000u, 0xF3A08000u,
     [](Word w) { return (w | 0x000F0000u) & ~0x2800u; }},
    {"CLREX: hw1[3:0], hw2[11:8] and hw2[3:0] are (1), hw2[13] is (0)", 0xFFF0D0F0u, 0xF3B08020u,
     [](Word w) { return (w | 0x000F0F0Fu) & ~0x2000u; }},
    {"DSB, DMB, ISB: hw1[3:0] and hw2[11:8] are (1), hw2[13] is (0)", 0xFFF0D000u, 0xF3B08000u,
     [](Word w) { return (w | 0x000F0F00u) & ~0x2000u; }},
    {"LDREX: hw2[11:8] are (1)", 0xFFF00000u, 0xE8500000u, [](Word w) { return w | 0x0F00u; }},
    {"LDREXB, LDREXH: hw2[11:8] and hw2[3:0] are (1)", 0xFFF000E0u, 0xE8D00040u, [](Word w) { return w | 0x0F0Fu; }},
    {"STREXB, STREXH: hw2[11:8] are (1)", 0xFFF000E0u, 0xE8C00040u, [](Word w) { return w | 0x0F00u; }},
    {"TBB, TBH: hw2[15:8] are (1)(1)(1)(1)(0)(0)(0)(0)", 0xFFF000E0u, 0xE8D00000u,
     [](Word w) { return (w & ~0xFF00u) | 0xF000u; }},
    {"REV, REV16, RBIT, REVSH: Rm is given twice", 0xFFF0F0C0u, 0xFA90F080u,
     [](Word w) { return (w & ~0x000F0000u) | (w & 0xFu) << 16; }},
    {"CLZ: Rm is given twice", 0xFFF0F0F0u, 0xFAB0F080u, [](Word w) { return (w & ~0x000F0000u) | (w & 0xFu) << 16; }},
    {"16-bit BX, BLX: hw[2:0] are (0)", 0xFF000000u, 0x47000000u, [](Word w) { return w & ~0x00070000u; }},
    {"16-bit CPS: hw[3:2] are (0)", 0xFFE00000u, 0xB6600000u, [](Word w) { return w & ~0x000C0000u; }},
}};

const ShouldBeBits* violated_should_be_bits(Word word) {
  for (const ShouldBeBits& row : kShouldBeBits) {
    if ((word & row.mask) == row.value) return row.corrected(word) != word ? &row : nullptr;
  }
  return nullptr;
}

// Hints and barrier options ARMv7-M leaves unallocated, which objdump names
// after what ARMv8 made of them; ours print their number.
struct Respelling {
  const char* objdump;  // stem
  const char* ours;     // stem
  const char* operand;
};
constexpr std::array<Respelling, 10> kRespellings = {{
    {"sevl", "nop", "{5}"},
    {"pacbti", "nop", "{13}"},
    {"bti", "nop", "{15}"},
    {"esb", "nop", "{16}"},
    {"csdb", "nop", "{20}"},
    {"pac", "nop", "{29}"},
    {"aut", "nop", "{45}"},
    {"ssbb", "dsb", "#0"},
    {"pssbb", "dsb", "#4"},
    {"dfb", "dsb", "#12"},
}};
constexpr const char* kRespelled =
    "hints and DSB options ARMv8 allocated (SEVL, PACBTI, BTI, ESB, CSDB, PAC, AUT; SSBB, PSSBB, DFB): "
    "NOP and DSB #n on ARMv7-M";

// The operands of a normalised instruction ("" when it has none).
std::string operands_of(const std::string& normalised) {
  const auto gap = normalised.find(' ');
  return gap == std::string::npos ? "" : normalised.substr(gap + 1);
}

bool respelled(const std::string& objdump, const std::string& ours, std::uint8_t it_condition) {
  for (const Respelling& row : kRespellings) {
    if (stem_of(objdump, it_condition) == row.objdump && stem_of(ours, it_condition) == row.ours &&
        operands_of(ours) == row.operand) {
      return true;
    }
  }
  return false;
}

// The unallocated memory hints of ARMv7-M (LDRH and LDRSH forms with Rt =
// PC) execute as NOP; ours print "nop.w @ memory hint ADDRESS", objdump reads
// the LDRH ones as PLDW (ARMv7-A's multiprocessing extension) and the LDRSH
// ones as loads to PC. The addresses must agree.
bool same_memory_hint(const Op& op, const std::string& ours, const std::string& objdump, std::uint8_t it_condition) {
  static constexpr std::string_view kMark = "@ memory hint ";
  const auto mark = ours.find(kMark);
  if (op.opcode != Opcode::kPreload || mark == std::string::npos) return false;
  const std::string address = operands_of(normalise("hint " + ours.substr(mark + kMark.size())));
  const std::string stem = stem_of(objdump, it_condition);
  return (stem == "pldw" && operands_of(objdump) == address) ||
         (stem == "ldrsh" && operands_of(objdump) == "pc, " + address);
}

// Encodings ARMv7-M leaves UNPREDICTABLE, that objdump reads as an
// instruction of a later architecture: any reading of the core's is allowed.
constexpr std::array<EncodingClass, 4> kOtherReadings = {{
    {"byte and halfword loads to PC with writeback or unprivileged (UNPREDICTABLE; objdump: PLD, PLI, PLDW)",
     [](std::uint16_t hw1, std::uint16_t hw2) {
       return (hw1 & 0xFED0u) == 0xF810u && (hw1 & 0xFu) != 0xFu && (hw2 & 0xF800u) == 0xF800u &&
              ((hw2 & 0x0100u) != 0 || (hw2 & 0x0600u) == 0x0600u);
     }},
    {"LDM with Rn = PC (UNPREDICTABLE; objdump: ARMv8.1-M CLRM)",
     [](std::uint16_t hw1, std::uint16_t) { return (hw1 & 0xFE5Fu) == 0xE81Fu; }},
    {"STREX with Rt = PC (UNPREDICTABLE; objdump: ARMv8-M TT)",
     [](std::uint16_t hw1, std::uint16_t hw2) { return (hw1 & 0xFFF0u) == 0xE840u && (hw2 & 0xF000u) == 0xF000u; }},
    {"LDRD from PC with writeback (UNPREDICTABLE; objdump: ARMv8-M SG at E97F E97F)",
     [](std::uint16_t hw1, std::uint16_t) { return (hw1 & 0xFE7Fu) == 0xE87Fu; }},
}};

// The special registers of ARMv7-M, in our spelling; objdump also names
// those of ARMv8-M (MSPLIM, ..._NS) and the A profile's banked registers.
bool is_armv7m_special_register(const std::string& name) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "APSR",  "APSR_g", "APSR_nzcvq", "APSR_nzcvqg", "IAPSR",   "EAPSR",       "PSR",       "IPSR",   "EPSR",
      "IEPSR", "MSP",    "PSP",        "PRIMASK",     "BASEPRI", "BASEPRI_MAX", "FAULTMASK", "CONTROL"};
  for (const std::string_view known : kNames) {
    if (known == name) return true;
  }
  return false;
}

// objdump's MRS or MSR with a special register ARMv7-M lacks written as ours writes it, "<unknown>".
std::string with_unknown_special_register(const std::string& normalised) {
  const auto gap = normalised.find(' ');
  if (gap == std::string::npos) return normalised;
  const std::string mnemonic = normalised.substr(0, gap);
  std::vector<std::string> operands = split_operands(normalised.substr(gap + 1));
  if (operands.size() != 2) return normalised;
  std::string& special = mnemonic.starts_with("mrs") ? operands[1] : operands[0];
  if (is_armv7m_special_register(special)) return normalised;
  special = "<unknown>";
  return mnemonic + " " + operands[0] + ", " + operands[1];
}

// A literal load with U = 0 and hw2[11:8] = 1110: objdump prints the
// unprivileged form ("ldrt r0, [pc, #-3588]"), though Rn = PC makes it a
// literal load ("ldr.w"); its operands are right.
bool is_literal_read_as_unprivileged(std::uint16_t hw1, std::uint16_t hw2) {
  return (hw1 & 0xFE9Fu) == 0xF81Fu && (hw2 & 0x0F00u) == 0x0E00u;
}

std::string without_unprivileged_suffix(const std::string& text) {
  const auto gap = text.find_first_of(" \t");
  const auto t = text.find('t', 3);
  if (gap == std::string::npos || t == std::string::npos || t > gap) return text;
  return text.substr(0, t) + text.substr(t + 1, gap - t - 1) + ".w" + text.substr(gap);
}

// ---- the comparison ----

// The coprocessor space of the 32-bit encodings (hw1 = 111x 11xx xxxx xxxx):
// whatever objdump decodes there (VFP, Advanced SIMD, MVE, CDP/MCR/LDC, the
// old FPA and Maverick sets), a Cortex-M3 has no coprocessor and takes NOCP.
bool in_coprocessor_space(std::uint16_t hw1) { return (hw1 & 0xEC00u) == 0xEC00u; }

bool objdump_undefined(const ObjdumpLine& line) {
  return line.text.empty() && line.comment.find("<UNDEFINED>") != std::string::npos;
}

// objdump's marks of an encoding it could not fully decode, or that it
// decodes but the architecture leaves UNPREDICTABLE.
bool objdump_unsure(const ObjdumpLine& line) {
  static constexpr std::array<std::string_view, 2> kCommentMarks = {"UNPREDICTABLE", "unpredictable"};
  static constexpr std::array<std::string_view, 5> kTextMarks = {"<undefined>", "<illegal", "??", "(UNDEF",
                                                                 "undefined ("};
  for (const std::string_view mark : kCommentMarks) {
    if (line.comment.find(mark) != std::string::npos) return true;
  }
  for (const std::string_view mark : kTextMarks) {
    if (line.text.find(mark) != std::string::npos) return true;
  }
  return false;
}

bool is_undefined(const Op& op) { return op.opcode == Opcode::kUndefined || op.opcode == Opcode::kCoprocessor; }

// objdump's line as it reads, with the comment when there is no instruction.
std::string as_printed(const ObjdumpLine& line) { return line.text.empty() ? "@ " + line.comment : line.text; }

// One instruction whose agreement waits for objdump's reading of its corrected encoding.
struct Recheck {
  std::size_t mismatch_slot;  // where its mismatch goes if the recheck fails
  Op op;
  Word corrected;
  const char* what;
};

struct Judge {
  Comparison& comparison;
  std::vector<Recheck>& rechecks;

  bool accept(const char* what) {
    ++comparison.accepted[what];
    return true;
  }

  // Whether our text and objdump's (normalised) name the same instruction.
  bool same_instruction(const Op& op, const std::string& ours_as_printed, const std::string& objdump,
                        std::uint8_t it_condition) {
    const std::string ours = normalise(ours_as_printed);
    if (objdump == ours) return true;
    if ((op.opcode == Opcode::kMrs || op.opcode == Opcode::kMsr) && with_unknown_special_register(objdump) == ours) {
      return accept("special registers ARMv7-M lacks (ARMv8-M, A-profile banked) print as <unknown>");
    }
    if (respelled(objdump, ours, it_condition)) return accept(kRespelled);
    if (same_memory_hint(op, ours_as_printed, objdump, it_condition)) {
      return accept("PLDW, and LDRSH to PC: unallocated memory hints (NOP) on ARMv7-M");
    }
    return false;
  }

  // Whether our decode (op, printed as `ours`) agrees with objdump's line for (hw1, hw2).
  bool agrees(const Op& op, const std::string& ours, const ObjdumpLine& theirs, std::uint16_t hw1, std::uint16_t hw2,
              std::uint8_t it_condition) {
    const bool wide = sim::m3::is_wide(hw1);
    if (wide && in_coprocessor_space(hw1)) {
      return op.opcode == Opcode::kCoprocessor && accept("coprocessor space: NOCP on a Cortex-M3");
    }
    std::string objdump_text = theirs.text;
    // objdump calls the old Thumb NOP by that name; its comment has the instruction.
    if (theirs.comment == "(mov r8, r8)" && objdump_text.starts_with("nop")) {
      objdump_text = "mov" + objdump_text.substr(3) + " r8, r8";
    }
    const bool literal_fixed = is_literal_read_as_unprivileged(hw1, hw2);
    if (literal_fixed) objdump_text = without_unprivileged_suffix(objdump_text);
    const std::string objdump_normal = normalise(objdump_text);
    const Word word = word_of(hw1, wide ? hw2 : 0);
    if (is_undefined(op)) {
      return op.opcode == Opcode::kUndefined && undefined_agrees(theirs, objdump_normal, hw1, hw2, word, it_condition);
    }
    if (same_instruction(op, ours, objdump_normal, it_condition)) {
      return !literal_fixed || accept(
                                   "literal loads with hw2[11:8] = 1110: objdump prints LDRT forms (Rn = PC makes "
                                   "them literal)");
    }
    if (const EncodingClass* row = find_class(kOtherReadings, hw1, hw2); row != nullptr && wide) {
      return accept(row->what);
    }
    if (const ShouldBeBits* row = violated_should_be_bits(word)) {
      rechecks.push_back({0, op, row->corrected(word), row->what});
      return true;
    }
    return false;
  }

  bool undefined_agrees(const ObjdumpLine& theirs, const std::string& objdump_normal, std::uint16_t hw1,
                        std::uint16_t hw2, Word word, std::uint8_t it_condition) {
    if (objdump_undefined(theirs)) return true;
    if (objdump_unsure(theirs)) return accept("objdump unsure (UNPREDICTABLE or partly undecodable): undefined");
    if (const Family* family = superset_family(stem_of(objdump_normal, it_condition))) return accept(family->what);
    if (const EncodingClass* row = find_class(kUndefinedEncodings, hw1, hw2)) return accept(row->what);
    if (const ShouldBeBits* row = violated_should_be_bits(word)) return accept(row->what);
    return false;
  }

  // Asks objdump about the corrected encodings and compares each with our
  // decode of the original; `pending` holds the mismatch each would be.
  void run_rechecks(const std::vector<Mismatch>& pending) {
    if (rechecks.empty()) return;
    std::vector<std::uint16_t> stream;
    std::vector<std::uint32_t> addresses;
    for (const Recheck& recheck : rechecks) {
      const auto hw1 = static_cast<std::uint16_t>(recheck.corrected >> 16);
      addresses.push_back(static_cast<std::uint32_t>(kStreamBase + 2 * stream.size()));
      stream.push_back(hw1);
      if (sim::m3::is_wide(hw1)) stream.push_back(static_cast<std::uint16_t>(recheck.corrected));
    }
    const std::vector<ObjdumpLine> listing = objdump_listing(stream, kStreamBase);
    std::size_t line = 0;
    for (std::size_t i = 0; i < rechecks.size(); ++i) {
      while (line < listing.size() && listing[line].address < addresses[i]) ++line;
      const bool listed = line < listing.size() && listing[line].address == addresses[i];
      const std::string ours = sim::m3::disassemble(rechecks[i].op, addresses[i]);
      if (listed && !listing[line].text.empty() &&
          same_instruction(rechecks[i].op, ours, normalise(listing[line].text), sim::m3::kOutsideItBlock)) {
        ++comparison.accepted[std::string(rechecks[i].what) + " (checked with the bits corrected)"];
        continue;
      }
      Mismatch mismatch = pending[rechecks[i].mismatch_slot];
      char corrected[16];
      std::snprintf(corrected, sizeof corrected, "%08X", rechecks[i].corrected);
      mismatch.objdump += std::string("  [with ") + rechecks[i].what + ", " + corrected + " is " +
                          (listed ? as_printed(listing[line]) : "(nothing)") + "]";
      comparison.mismatches.push_back(mismatch);
    }
  }
};

}  // namespace

std::string normalise(const std::string& text) {
  std::string line = text.substr(0, text.find('@'));
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  line = line.substr(first);
  const auto gap = line.find_first_of(" \t");
  std::string mnemonic = line.substr(0, gap);
  if (gap == std::string::npos) return mnemonic;
  std::vector<std::string> operands = split_operands(canonical_operands(line.substr(gap)));
  if (operands.size() == 2 && is_rdn_mnemonic(mnemonic)) operands.insert(operands.begin() + 1, operands.front());
  std::string result = mnemonic;
  for (std::size_t i = 0; i < operands.size(); ++i) result += (i == 0 ? " " : ", ") + operands[i];
  return result;
}

Comparison compare_with_objdump(const std::vector<std::uint16_t>& halfwords, Decoder decoder) {
  const std::vector<ObjdumpLine> listing = objdump_listing(halfwords, kStreamBase);
  Comparison comparison;
  std::vector<Recheck> rechecks;
  std::vector<Mismatch> pending;  // what a failed recheck reports
  Judge judge{comparison, rechecks};
  sim::m3::ItBlockTracker it_block;
  std::size_t next_line = 0;
  for (std::size_t i = 0; i < halfwords.size();) {
    const std::uint16_t hw1 = halfwords[i];
    const bool wide = sim::m3::is_wide(hw1) && i + 1 < halfwords.size();
    const std::uint16_t hw2 = wide ? halfwords[i + 1] : 0;
    const auto address = static_cast<std::uint32_t>(kStreamBase + 2 * i);
    const std::uint8_t condition = it_block.condition();
    const Op op = decoder(hw1, hw2, it_block.in_block());
    it_block.advance(op);
    const std::string ours = sim::m3::disassemble(op, address, condition);
    while (next_line < listing.size() && listing[next_line].address < address) ++next_line;
    ++comparison.instructions;
    const bool listed = next_line < listing.size() && listing[next_line].address == address;
    const Mismatch mismatch{address, hw1, hw2, wide, listed ? as_printed(listing[next_line]) : "", ours};
    const std::size_t rechecks_before = rechecks.size();
    if (!listed || op.size != (wide ? 4 : 2) || !judge.agrees(op, ours, listing[next_line], hw1, hw2, condition)) {
      comparison.mismatches.push_back(mismatch);
    } else if (rechecks.size() != rechecks_before) {
      rechecks.back().mismatch_slot = pending.size();
      pending.push_back(mismatch);
    }
    i += wide ? 2 : 1;
  }
  judge.run_rechecks(pending);
  return comparison;
}

std::string describe(const Comparison& comparison, std::size_t limit) {
  std::string text = std::to_string(comparison.mismatches.size()) + " of " + std::to_string(comparison.instructions) +
                     " instructions differ:\n";
  for (std::size_t i = 0; i < comparison.mismatches.size() && i < limit; ++i) {
    const Mismatch& mismatch = comparison.mismatches[i];
    char encoding[16];
    if (mismatch.wide) {
      std::snprintf(encoding, sizeof encoding, "%04X %04X", mismatch.hw1, mismatch.hw2);
    } else {
      std::snprintf(encoding, sizeof encoding, "%04X     ", mismatch.hw1);
    }
    text += "  " + std::string(encoding) + "  objdump: " + (mismatch.objdump.empty() ? "(nothing)" : mismatch.objdump) +
            "  |  ours: " + mismatch.ours + "\n";
  }
  return text;
}

}  // namespace qor::test
