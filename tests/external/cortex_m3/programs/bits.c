// Saturation (SSAT/USAT with shifts, the sticky Q flag), bit-field insert,
// clear and extract, sign and zero extension with rotation, byte and bit
// reversal, count leading zeros.
#include "cases.h"

// Saturating cases clamp to the stated width and set Q when the value did not fit; the shift comes
// first and drops high bits unnoticed. In ssat16_lsl4, 0x87654321 becomes 0x76543210, now
// positive, and clamps to 0x7FFF. q_sticky sets Q (bit 27) by hand and then runs a 32-bit SSAT,
// which cannot saturate, to show that Q is not cleared by it; q_cleared_by_msr shows that writing
// the APSR does clear it. Both use r2 as scratch. Forms with r8 as destination copy it back to r0,
// where the result is expected.
#define BITS_CASES(X)                                                   \
  X(ssat1, "ssat r0, #1, r0")                                           \
  X(ssat8, "ssat r0, #8, r0")                                           \
  X(ssat16, "ssat r0, #16, r0")                                         \
  X(ssat31, "ssat r0, #31, r0")                                         \
  X(ssat32, "ssat r0, #32, r0")                                         \
  X(ssat16_lsl4, "ssat r0, #16, r1, lsl #4")                            \
  X(ssat8_asr1, "ssat r0, #8, r1, asr #1")                              \
  X(ssat12_asr31, "ssat r0, #12, r1, asr #31")                          \
  X(ssat32_lsl31, "ssat r0, #32, r1, lsl #31")                          \
  X(usat0, "usat r0, #0, r0")                                           \
  X(usat1, "usat r0, #1, r0")                                           \
  X(usat8, "usat r0, #8, r0")                                           \
  X(usat16, "usat r0, #16, r0")                                         \
  X(usat31, "usat r0, #31, r0")                                         \
  X(usat8_lsl3, "usat r0, #8, r1, lsl #3")                              \
  X(usat15_asr7, "usat r0, #15, r1, asr #7")                            \
  X(q_sticky,                                                           \
    "mrs r2, apsr\n\torr r2, r2, #0x08000000\n\tmsr apsr_nzcvq, r2\n\t" \
    "ssat r0, #32, r0")                                                 \
  X(q_cleared_by_msr,                                                   \
    "ssat r0, #1, r0\n\tmrs r2, apsr\n\tbic r2, r2, #0x08000000\n\t"    \
    "msr apsr_nzcvq, r2")                                               \
  X(it_ssat, "it cs\n\tssatcs r0, #4, r1")                              \
  X(bfi_0_1, "bfi r0, r1, #0, #1")                                      \
  X(bfi_4_8, "bfi r0, r1, #4, #8")                                      \
  X(bfi_31_1, "bfi r0, r1, #31, #1")                                    \
  X(bfi_0_32, "bfi r0, r1, #0, #32")                                    \
  X(bfi_12_20, "bfi r0, r1, #12, #20")                                  \
  X(bfc_3_5, "bfc r0, #3, #5")                                          \
  X(bfc_0_32, "bfc r0, #0, #32")                                        \
  X(bfc_31_1, "bfc r0, #31, #1")                                        \
  X(sbfx_0_1, "sbfx r0, r1, #0, #1")                                    \
  X(sbfx_4_12, "sbfx r0, r1, #4, #12")                                  \
  X(sbfx_31_1, "sbfx r0, r1, #31, #1")                                  \
  X(sbfx_0_32, "sbfx r0, r1, #0, #32")                                  \
  X(sbfx_7_9, "sbfx r0, r1, #7, #9")                                    \
  X(ubfx_0_1, "ubfx r0, r1, #0, #1")                                    \
  X(ubfx_4_12, "ubfx r0, r1, #4, #12")                                  \
  X(ubfx_31_1, "ubfx r0, r1, #31, #1")                                  \
  X(ubfx_0_32, "ubfx r0, r1, #0, #32")                                  \
  X(ubfx_16_16, "ubfx r0, r1, #16, #16")                                \
  X(sxtb_t1, "sxtb r0, r1")                                             \
  X(sxth_t1, "sxth r0, r1")                                             \
  X(uxtb_t1, "uxtb r0, r1")                                             \
  X(uxth_t1, "uxth r0, r1")                                             \
  X(sxtb_w_ror8, "sxtb.w r0, r1, ror #8")                               \
  X(sxtb_w_ror16, "sxtb.w r0, r1, ror #16")                             \
  X(sxtb_w_ror24, "sxtb.w r0, r1, ror #24")                             \
  X(sxth_w_ror8, "sxth.w r0, r1, ror #8")                               \
  X(sxth_w_ror24, "sxth.w r0, r1, ror #24")                             \
  X(uxtb_w_ror24, "uxtb.w r0, r1, ror #24")                             \
  X(uxth_w_ror16, "uxth.w r0, r1, ror #16")                             \
  X(uxth_w_high, "uxth.w r8, r1, ror #8\n\tmov r0, r8")                 \
  X(rev_t1, "rev r0, r1")                                               \
  X(rev16_t1, "rev16 r0, r1")                                           \
  X(revsh_t1, "revsh r0, r1")                                           \
  X(rev_w, "rev.w r8, r1\n\tmov r0, r8")                                \
  X(rev16_w, "rev16.w r8, r1\n\tmov r0, r8")                            \
  X(revsh_w, "revsh.w r8, r1\n\tmov r0, r8")                            \
  X(rbit, "rbit r0, r1")                                                \
  X(clz, "clz r0, r1")                                                  \
  X(clz_high, "clz r8, r0\n\tmov r0, r8")

// The same list makes the case definitions and, on the next line, the table, so the two stay in
// step. An entry may span several string literals, as q_sticky does; the compiler joins them, so
// every instruction but the last needs its own "\n\t" or two would run together on one line.
BITS_CASES(CASE_DEFINE)
static const case_t kCases[] = {BITS_CASES(CASE_ENTRY)};

// Values sit on sign and width edges. With r1 = 0xFFFF8000, bits 15:4 are 0x800, so sbfx_4_12
// gives 0xFFFFF800 and ubfx_4_12 gives 0x800. With r1 = 0x80, sxtb gives 0xFFFFFF80, revsh gives
// 0xFFFF8000 and clz gives 24; the zero pair makes clz return 32. With r0 = 0xFF80, usat16 leaves
// the value alone, but ssat16 clamps it to 0x7FFF.
static const uint32_t kPairs[][2] = {
    {0x00000000u, 0x00000000u}, {0xFFFFFFFFu, 0x12345678u}, {0x80000000u, 0x7FFFFFFFu}, {0x12345678u, 0x87654321u},
    {0x0000FF80u, 0x00007F01u}, {0x7FFF8000u, 0xFFFF8000u}, {0x00000001u, 0x00000080u}, {0xA5A5A5A5u, 0x5A5A5A5Au},
};

// Insert cases need both operands, since bits outside the field come from r0: for 0x12345678 and
// 0x87654321, bfi_4_8 puts 0x21 into bits 11:4 and gives 0x12345218.
CASE_PROGRAM(kCases, kPairs)
