// Multiply, multiply-accumulate, long multiply (both halves), SDIV and UDIV
// including division by zero with DIV_0_TRP clear and 0x80000000 / -1.
#include "cases.h"

// Describes short instruction sequences that find their operands in r0 and r1 and leave one 32-bit
// result in r0, then hands them with a table of operand pairs to CASE_PROGRAM. Long multiplies
// build their 64-bit result in r8:r2, so each half needs its own case to reach r0. The
// accumulating forms first seed r8:r2 with r1:r0.
#define MULTIPLY_CASES(X)                                                       \
  X(mul_t1, "muls r0, r1, r0")                                                  \
  X(mul_w, "mul.w r0, r0, r1")                                                  \
  X(mla, "mla r0, r0, r1, r1")                                                  \
  X(mls, "mls r0, r0, r1, r1")                                                  \
  X(umull_lo, "umull r2, r8, r0, r1\n\tmov r0, r2")                             \
  X(umull_hi, "umull r2, r8, r0, r1\n\tmov r0, r8")                             \
  X(smull_lo, "smull r2, r8, r0, r1\n\tmov r0, r2")                             \
  X(smull_hi, "smull r2, r8, r0, r1\n\tmov r0, r8")                             \
  X(umlal_lo, "mov r2, r0\n\tmov r8, r1\n\tumlal r2, r8, r0, r1\n\tmov r0, r2") \
  X(umlal_hi, "mov r2, r0\n\tmov r8, r1\n\tumlal r2, r8, r0, r1\n\tmov r0, r8") \
  X(smlal_lo, "mov r2, r0\n\tmov r8, r1\n\tsmlal r2, r8, r0, r1\n\tmov r0, r2") \
  X(smlal_hi, "mov r2, r0\n\tmov r8, r1\n\tsmlal r2, r8, r0, r1\n\tmov r0, r8") \
  X(umull_same_source, "umull r2, r8, r0, r0\n\tmov r0, r8")                    \
  X(sdiv, "sdiv r0, r0, r1")                                                    \
  X(udiv, "udiv r0, r0, r1")                                                    \
  X(sdiv_reversed, "sdiv r0, r1, r0")                                           \
  X(udiv_reversed, "udiv r0, r1, r0")                                           \
  X(it_udiv_skipped_or_run, "it cs\n\tudivcs r0, r0, r1")

// The list is expanded here and again in kCases, so a new X row reaches both without a second
// edit.
MULTIPLY_CASES(CASE_DEFINE)
static const case_t kCases[] = {MULTIPLY_CASES(CASE_ENTRY)};

// Signed and unsigned division must differ on some pairs: 0xFFFFFF9C / 7 is 0xFFFFFFF2 (-14) for
// SDIV but 0x24924916 for UDIV.
static const uint32_t kPairs[][2] = {
    {0x00000000u, 0x00000000u},  // 0 / 0 = 0 without DIV_0_TRP
    {0x80000000u, 0xFFFFFFFFu},  // INT_MIN / -1 = INT_MIN
    {0x00000064u, 0x00000007u}, {0xFFFFFF9Cu, 0x00000007u}, {0x00000064u, 0xFFFFFFF9u}, {0xFFFFFFFFu, 0xFFFFFFFFu},
    {0x12345678u, 0x00000000u}, {0x7FFFFFFFu, 0x7FFFFFFFu}, {0xDEADBEEFu, 0x00010001u}, {0x00000007u, 0x00000064u},
};

CASE_PROGRAM(kCases, kPairs)
