#pragma once
// Every operation the core knows, one row each: the executor binds the
// function a row names, the disassembler prints its mnemonic in its text
// form, the idle-loop watch reads its register use, and the decoder gives
// every instruction its base cycles and pipeline kind. An instruction is its
// row here, its encodings in the decoder's pattern table and its function in
// the executor.

#include <array>
#include <cstdint>

namespace qor::sim::m3 {

// How the instruction interacts with the load/store pipeline, for timing.
enum class TimingKind : std::uint8_t { kOther, kAlu, kLoad, kStoreImmediate, kStoreRegister };

// Which registers and flags an instruction reads and writes, for the idle-loop
// watch. kDisturbs: the watch stops at it (system state, exclusives, sleep).
enum class RegisterUse : std::uint8_t {
  kNone,
  kDisturbs,
  kLogical,              // Rn, operand 2 -> Rd; a shifter carry reads C
  kArithmetic,           // Rn, operand 2 -> Rd, NZCV
  kArithmeticWithCarry,  // as kArithmetic, reading C
  kRegisterShift,        // Rn shifted by Rm -> Rd
  kWritesRd,             // an immediate -> Rd
  kUpdatesRd,            // Rd and Rn -> Rd (MOVT, bit-field insert)
  kMultiply,             // Rn, Rm -> Rd
  kMultiplyAccumulate,   // Rn, Rm, Ra -> Rd
  kLongMultiply,         // Rn, Rm -> RdLo, RdHi
  kLongAccumulate,       // Rn, Rm, RdLo, RdHi -> RdLo, RdHi
  kSaturate,             // Rm -> Rd, Q
  kBitFieldExtract,      // Rn -> Rd
  kUnary,                // Rm -> Rd
  kLoad,
  kStore,
  kLoadDual,
  kStoreDual,
  kLoadMultiple,
  kStoreMultiple,
  kBranch,  // reads the flags when conditional
  kBranchLink,
  kBranchExchange,
  kBranchLinkExchange,
  kCompareBranch,
  kTableBranch,
  kPreload,
};

// The operand syntax the disassembler prints after the mnemonic.
enum class TextForm : std::uint8_t {
  kUnknown,  // no operands, and no condition from an IT block
  kDataProcessing,
  kAdr,
  kRegisterShift,
  kMoveWide,
  kMultiply,
  kMultiplyAccumulate,
  kLongMultiply,
  kThreeRegisters,
  kSaturate,
  kBitFieldExtract,
  kBitFieldInsert,
  kTwoRegisters,
  kExtend,
  kLoadStore,
  kLoadStoreDual,
  kExclusive,
  kMultiple,
  kPreload,
  kBranch,
  kBranchLink,
  kBranchRegister,
  kCompareBranch,
  kTableByte,
  kTableHalfword,
  kIt,
  kHint,
  kMrs,
  kMsr,
  kCps,
  kBarrier,
  kBare,
  kSvc,
  kBkpt,
  kUdf,
};

// X(name, mnemonic, executor, register use, text form, base cycles, timing kind).
// `executor` is an expression of the decoded `op` giving its Exec; it is only
// expanded inside the executor. Base cycles are those of the instruction
// without its dynamic part (a taken branch's refill, registers moved, an
// early-terminating multiply or divide), which the executor adds.
#define QOR_M3_OPCODES(X)                                                                                    \
  /* UsageFault UNDEFINSTR, and NOCP */                                                                      \
  X(Undefined, "<undefined>", (&Executor::undefined), kDisturbs, kUnknown, 1, kOther)                        \
  X(Coprocessor, "<coprocessor>", (&Executor::coprocessor), kDisturbs, kUnknown, 1, kOther)                  \
  /* Data processing: operand 2 is `imm` (with_imm) or Rm shifted by an immediate */                         \
  X(And, "and", (dp_for<Opcode::kAnd>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Bic, "bic", (dp_for<Opcode::kBic>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Orr, "orr", (dp_for<Opcode::kOrr>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Orn, "orn", (dp_for<Opcode::kOrn>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Eor, "eor", (dp_for<Opcode::kEor>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Mov, "mov", (dp_for<Opcode::kMov>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Mvn, "mvn", (dp_for<Opcode::kMvn>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Tst, "tst", (dp_for<Opcode::kTst>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Teq, "teq", (dp_for<Opcode::kTeq>(op)), kLogical, kDataProcessing, 1, kAlu)                              \
  X(Add, "add", (dp_for<Opcode::kAdd>(op)), kArithmetic, kDataProcessing, 1, kAlu)                           \
  X(Adc, "adc", (dp_for<Opcode::kAdc>(op)), kArithmeticWithCarry, kDataProcessing, 1, kAlu)                  \
  X(Sub, "sub", (dp_for<Opcode::kSub>(op)), kArithmetic, kDataProcessing, 1, kAlu)                           \
  X(Sbc, "sbc", (dp_for<Opcode::kSbc>(op)), kArithmeticWithCarry, kDataProcessing, 1, kAlu)                  \
  X(Rsb, "rsb", (dp_for<Opcode::kRsb>(op)), kArithmetic, kDataProcessing, 1, kAlu)                           \
  X(Cmp, "cmp", (dp_for<Opcode::kCmp>(op)), kArithmetic, kDataProcessing, 1, kAlu)                           \
  X(Cmn, "cmn", (dp_for<Opcode::kCmn>(op)), kArithmetic, kDataProcessing, 1, kAlu)                           \
  /* Rd = Align(PC, 4) +/- imm */                                                                            \
  X(Adr, "adr", (&Executor::adr), kWritesRd, kAdr, 1, kAlu)                                                  \
  /* Shifts by Rm[7:0] */                                                                                    \
  X(LslReg, "lsl", (shift_for<Shift::kLsl>(op)), kRegisterShift, kRegisterShift, 1, kAlu)                    \
  X(LsrReg, "lsr", (shift_for<Shift::kLsr>(op)), kRegisterShift, kRegisterShift, 1, kAlu)                    \
  X(AsrReg, "asr", (shift_for<Shift::kAsr>(op)), kRegisterShift, kRegisterShift, 1, kAlu)                    \
  X(RorReg, "ror", (shift_for<Shift::kRor>(op)), kRegisterShift, kRegisterShift, 1, kAlu)                    \
  X(Movw, "movw", (&Executor::movw), kWritesRd, kMoveWide, 1, kAlu)                                          \
  X(Movt, "movt", (&Executor::movt), kUpdatesRd, kMoveWide, 1, kAlu)                                         \
  X(Mul, "mul", (op.setflags ? &Executor::mul<true> : &Executor::mul<false>), kMultiply, kMultiply, 1, kAlu) \
  X(Mla, "mla", (&Executor::mla), kMultiplyAccumulate, kMultiplyAccumulate, 2, kAlu)                         \
  X(Mls, "mls", (&Executor::mls), kMultiplyAccumulate, kMultiplyAccumulate, 2, kAlu)                         \
  X(Smull, "smull", (&Executor::long_multiply<true, false>), kLongMultiply, kLongMultiply, 3, kAlu)          \
  X(Umull, "umull", (&Executor::long_multiply<false, false>), kLongMultiply, kLongMultiply, 3, kAlu)         \
  X(Smlal, "smlal", (&Executor::long_multiply<true, true>), kLongAccumulate, kLongMultiply, 4, kAlu)         \
  X(Umlal, "umlal", (&Executor::long_multiply<false, true>), kLongAccumulate, kLongMultiply, 4, kAlu)        \
  X(Sdiv, "sdiv", (&Executor::divide<true>), kMultiply, kThreeRegisters, 2, kAlu)                            \
  X(Udiv, "udiv", (&Executor::divide<false>), kMultiply, kThreeRegisters, 2, kAlu)                           \
  X(Ssat, "ssat", (&Executor::saturate<true>), kSaturate, kSaturate, 1, kAlu)                                \
  X(Usat, "usat", (&Executor::saturate<false>), kSaturate, kSaturate, 1, kAlu)                               \
  X(Sbfx, "sbfx", (&Executor::bit_field_extract<true>), kBitFieldExtract, kBitFieldExtract, 1, kAlu)         \
  X(Ubfx, "ubfx", (&Executor::bit_field_extract<false>), kBitFieldExtract, kBitFieldExtract, 1, kAlu)        \
  X(Bfi, "bfi", (&Executor::bfi), kUpdatesRd, kBitFieldInsert, 1, kAlu)                                      \
  X(Bfc, "bfc", (&Executor::bfc), kUpdatesRd, kBitFieldInsert, 1, kAlu)                                      \
  X(Clz, "clz", (&Executor::clz), kUnary, kTwoRegisters, 1, kAlu)                                            \
  X(Rbit, "rbit", (&Executor::rbit), kUnary, kTwoRegisters, 1, kAlu)                                         \
  X(Rev, "rev", (&Executor::rev), kUnary, kTwoRegisters, 1, kAlu)                                            \
  X(Rev16, "rev16", (&Executor::rev16), kUnary, kTwoRegisters, 1, kAlu)                                      \
  X(Revsh, "revsh", (&Executor::revsh), kUnary, kTwoRegisters, 1, kAlu)                                      \
  X(Sxtb, "sxtb", (&Executor::extend<8, true>), kUnary, kExtend, 1, kAlu)                                    \
  X(Sxth, "sxth", (&Executor::extend<16, true>), kUnary, kExtend, 1, kAlu)                                   \
  X(Uxtb, "uxtb", (&Executor::extend<8, false>), kUnary, kExtend, 1, kAlu)                                   \
  X(Uxth, "uxth", (&Executor::extend<16, false>), kUnary, kExtend, 1, kAlu)                                  \
  /* Loads and stores of one item; address from rn with imm or rm << shift_amount. A store with a */         \
  /* register offset takes a cycle more and pipelines as kStoreRegister. */                                  \
  X(Ldr, "ldr", (load_for<4, false>(op)), kLoad, kLoadStore, 2, kLoad)                                       \
  X(Ldrb, "ldrb", (load_for<1, false>(op)), kLoad, kLoadStore, 2, kLoad)                                     \
  X(Ldrh, "ldrh", (load_for<2, false>(op)), kLoad, kLoadStore, 2, kLoad)                                     \
  X(Ldrsb, "ldrsb", (load_for<1, true>(op)), kLoad, kLoadStore, 2, kLoad)                                    \
  X(Ldrsh, "ldrsh", (load_for<2, true>(op)), kLoad, kLoadStore, 2, kLoad)                                    \
  X(Str, "str", (store_for<4>(op)), kStore, kLoadStore, 1, kStoreImmediate)                                  \
  X(Strb, "strb", (store_for<1>(op)), kStore, kLoadStore, 1, kStoreImmediate)                                \
  X(Strh, "strh", (store_for<2>(op)), kStore, kLoadStore, 1, kStoreImmediate)                                \
  X(Ldrd, "ldrd", (&Executor::ldrd), kLoadDual, kLoadStoreDual, 3, kOther)                                   \
  X(Strd, "strd", (&Executor::strd), kStoreDual, kLoadStoreDual, 3, kOther)                                  \
  X(Ldrex, "ldrex", (&Executor::load_exclusive<4>), kDisturbs, kExclusive, 2, kLoad)                         \
  X(Ldrexb, "ldrexb", (&Executor::load_exclusive<1>), kDisturbs, kExclusive, 2, kLoad)                       \
  X(Ldrexh, "ldrexh", (&Executor::load_exclusive<2>), kDisturbs, kExclusive, 2, kLoad)                       \
  X(Strex, "strex", (&Executor::store_exclusive<4>), kDisturbs, kExclusive, 2, kOther)                       \
  X(Strexb, "strexb", (&Executor::store_exclusive<1>), kDisturbs, kExclusive, 2, kOther)                     \
  X(Strexh, "strexh", (&Executor::store_exclusive<2>), kDisturbs, kExclusive, 2, kOther)                     \
  X(Clrex, "clrex", (&Executor::clrex), kDisturbs, kBare, 1, kOther)                                         \
  X(Ldm, "ldm", (&Executor::ldm), kLoadMultiple, kMultiple, 1, kOther)                                       \
  /* increment after (with wback) or decrement before (index) */                                             \
  X(Stm, "stm", (&Executor::stm), kStoreMultiple, kMultiple, 1, kOther)                                      \
  /* PLD, PLI and the unallocated load hints: no effect */                                                   \
  X(Preload, "pld", (&Executor::preload), kPreload, kPreload, 1, kOther)                                     \
  /* Branches: imm is the offset from PC (the address of the instruction + 4) */                             \
  X(B, "b", (branch_for(op)), kBranch, kBranch, 1, kOther)                                                   \
  X(Bl, "bl", (&Executor::bl), kBranchLink, kBranchLink, 1, kOther)                                          \
  X(Bx, "bx", (&Executor::bx), kBranchExchange, kBranchRegister, 1, kOther)                                  \
  X(Blx, "blx", (&Executor::blx), kBranchLinkExchange, kBranchRegister, 1, kOther)                           \
  X(Cbz, "cbz", (&Executor::compare_branch<true>), kCompareBranch, kCompareBranch, 1, kOther)                \
  X(Cbnz, "cbnz", (&Executor::compare_branch<false>), kCompareBranch, kCompareBranch, 1, kOther)             \
  X(Tbb, "tbb", (&Executor::table_branch<false>), kTableBranch, kTableByte, 2, kOther)                       \
  X(Tbh, "tbh", (&Executor::table_branch<true>), kTableBranch, kTableHalfword, 2, kOther)                    \
  /* Control */                                                                                              \
  X(It, "it", (&Executor::it), kNone, kIt, 1, kOther)                                                        \
  X(Nop, "nop", (&Executor::nop), kNone, kHint, 1, kOther)                                                   \
  X(Yield, "yield", (&Executor::nop), kNone, kHint, 1, kOther)                                               \
  X(Wfe, "wfe", (&Executor::wfe), kDisturbs, kHint, 1, kOther)                                               \
  X(Wfi, "wfi", (&Executor::wfi), kDisturbs, kHint, 1, kOther)                                               \
  X(Sev, "sev", (&Executor::sev), kDisturbs, kHint, 1, kOther)                                               \
  X(Mrs, "mrs", (&Executor::mrs), kDisturbs, kMrs, 1, kOther)                                                \
  X(Msr, "msr", (&Executor::msr), kDisturbs, kMsr, 1, kOther)                                                \
  X(Cps, "cps", (&Executor::cps), kDisturbs, kCps, 1, kOther)                                                \
  X(Dmb, "dmb", (&Executor::nop), kNone, kBarrier, 1, kOther)                                                \
  X(Dsb, "dsb", (&Executor::nop), kNone, kBarrier, 1, kOther)                                                \
  X(Isb, "isb", (&Executor::nop), kNone, kBarrier, 3, kOther)                                                \
  X(Svc, "svc", (&Executor::svc), kDisturbs, kSvc, 1, kOther)                                                \
  X(Bkpt, "bkpt", (&Executor::bkpt), kDisturbs, kBkpt, 1, kOther)                                            \
  X(Udf, "udf", (&Executor::undefined), kDisturbs, kUdf, 1, kOther)

enum class Opcode : std::uint8_t {
#define QOR_M3_OPCODE_ENUM(name, mnemonic, executor, uses, form, cycles, timing) k##name,
  QOR_M3_OPCODES(QOR_M3_OPCODE_ENUM)
#undef QOR_M3_OPCODE_ENUM
};

// What every consumer but the executor reads of a row.
struct OpcodeInfo {
  const char* mnemonic;
  RegisterUse uses;
  TextForm form;
  std::uint8_t cycles;
  TimingKind timing;
};

inline constexpr std::array kOpcodeInfo = {
#define QOR_M3_OPCODE_INFO(name, mnemonic, executor, uses, form, cycles, timing) \
  OpcodeInfo{mnemonic, RegisterUse::uses, TextForm::form, cycles, TimingKind::timing},
    QOR_M3_OPCODES(QOR_M3_OPCODE_INFO)
#undef QOR_M3_OPCODE_INFO
};

constexpr const OpcodeInfo& opcode_info(Opcode opcode) { return kOpcodeInfo[static_cast<std::size_t>(opcode)]; }

}  // namespace qor::sim::m3
