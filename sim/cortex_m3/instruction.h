#pragma once
// One decoded Thumb or Thumb-2 instruction of the ARMv7-M base architecture:
// what the decoder finds in one or two halfwords, what the disassembler
// prints and what the executor runs. Fields not used by an opcode stay at
// their defaults.

#include <cstdint>

#include "sim/cortex_m3/opcode_table.h"

namespace qor::sim::m3 {

class CortexM3;
struct Op;
using Exec = void (*)(CortexM3& core, const Op& op);

enum class Shift : std::uint8_t { kLsl, kLsr, kAsr, kRor, kRrx };

inline constexpr std::uint8_t kNoRegister = 0xFF;
// Which hint a kPreload is (in its ra field).
inline constexpr std::uint8_t kHintPld = 0, kHintPli = 1, kHintOther = 2;
inline constexpr std::uint8_t kAlways = 14;  // condition AL

// What the pipeline remembers of the instruction before the current one: the
// next load or store's timing depends on its kind and destination. Plain data.
struct alignas(4) Previous {
  Opcode opcode = Opcode::kUndefined;
  TimingKind timing = TimingKind::kOther;
  std::uint8_t rd = kNoRegister;
  std::uint8_t unused = 0;  // a whole word, copied in one move
  bool operator==(const Previous&) const = default;
};

// Where an instruction stands in the decoded code, for the run loop.
namespace flow {
inline constexpr std::uint8_t kLineStart = 1;  // in flash, it starts a 64-bit line
inline constexpr std::uint8_t kStraddles = 2;  // in flash, its second halfword is in the next line
inline constexpr std::uint8_t kEndsRun = 4;    // the run of straight-line code stops after it (IT, page end)
}  // namespace flow

struct Op {
  Exec exec = nullptr;    // bound by the executor; null: not decoded yet
  std::uint32_t imm = 0;  // immediate, offset, SYSm, lsb:width, imm8 of SVC/BKPT
  Opcode opcode = Opcode::kUndefined;
  std::uint8_t size = 2;        // 2 or 4 bytes
  std::uint8_t cond = kAlways;  // B<cond>, and IT's first condition
  std::uint8_t rd = kNoRegister;
  std::uint8_t rn = kNoRegister;
  std::uint8_t rm = kNoRegister;
  std::uint8_t ra = kNoRegister;  // Ra, RdHi, Rt2 or the status register of STREX
  Shift shift = Shift::kLsl;
  std::uint8_t shift_amount = 0;
  std::uint16_t registers = 0;  // LDM/STM list; IT mask in the low nibble
  bool setflags = false;
  bool with_imm = false;        // operand 2 is imm, not a register
  bool carry_from_imm = false;  // a rotated modified immediate sets C to its bit 31
  bool index = true;            // P: offset applied before the access
  bool add = true;              // U: offset added (else subtracted)
  bool wback = false;           // W: address written back to rn
  bool unprivileged = false;    // LDRT/STRT forms
  bool wide = false;            // a 32-bit encoding of an op that has a 16-bit one (".w")
  bool plain_imm12 = false;     // ADDW/SUBW: a plain 12-bit immediate, not a modified one
  TimingKind timing = TimingKind::kOther;
  std::uint8_t cycles = 1;           // base cycles, from the opcode's row and operand form
  std::uint8_t flow = 0;             // flow:: bits, set where the code is decoded
  std::uint8_t next_slot_bytes = 0;  // from this slot to the next instruction's, set with flow
  Previous previous;                 // what this instruction leaves the pipeline
  // Idle-loop detection: passes of this loop to let go unwatched, and how
  // often it proved busy (the let-go doubles each time).
  mutable std::uint16_t loop_backoff = 0;
  mutable std::uint8_t loop_busy = 0;
  // What the idle-loop watch needs: registers read and written (bit n for Rn,
  // PC excluded), and whether the flags are read or all of N, Z, C, V written.
  std::uint16_t reads = 0;
  std::uint16_t writes = 0;
  bool reads_flags = false;
  bool writes_flags = false;
};

// Decodes the instruction whose first halfword is hw1 (hw2 follows it; it is
// ignored for 16-bit instructions). Inside an IT block the 16-bit data
// processing encodings do not set flags, so the block decides.
Op decode(std::uint16_t hw1, std::uint16_t hw2, bool in_it_block);

// True if hw1 is the first halfword of a 32-bit instruction.
constexpr bool is_wide(std::uint16_t hw1) { return (hw1 >> 11) >= 0b11101; }

}  // namespace qor::sim::m3
