// Data processing: the 16-bit forms (flag-setting outside IT, not inside),
// the 32-bit modified-immediate forms of every immediate pattern and the
// shifter's carry, shifted-register forms with every shift, register shifts
// by amounts 0, 1..31, 32, above 32 and 256, and the plain immediates.
#include "cases.h"

// Each entry pairs a case name with its assembly text and is passed to the macro X; the text reads
// r0 and r1 and leaves its outcome in r0, in the flags or in both. In flag-setting logical
// operations a rotated constant copies its bit 31 into C, so 0xFF000000 sets C and 0x3FC clears
// it, while byte patterns such as 0xA5A5A5A5 leave C as it was. LSR #32 gives 0 and puts bit 31 in
// C; RRX moves the old C into bit 31 and bit 0 out to C. Notes in the list must stay block
// comments, since a // comment would swallow the spliced lines after it.
#define ALU_CASES(X)                                                       \
  /* 16-bit, outside IT: these set flags */                                \
  X(movs_reg_t2, "movs r0, r1")                                            \
  X(lsls_imm1, "lsls r0, r1, #1")                                          \
  X(lsls_imm31, "lsls r0, r1, #31")                                        \
  X(lsrs_imm1, "lsrs r0, r1, #1")                                          \
  X(lsrs_imm32, "lsrs r0, r1, #32")                                        \
  X(asrs_imm1, "asrs r0, r1, #1")                                          \
  X(asrs_imm32, "asrs r0, r1, #32")                                        \
  X(adds_reg_t1, "adds r0, r0, r1")                                        \
  X(subs_reg_t1, "subs r0, r0, r1")                                        \
  X(adds_imm3, "adds r0, r1, #7")                                          \
  X(subs_imm3, "subs r0, r1, #7")                                          \
  X(movs_imm8, "movs r0, #0x80")                                           \
  X(cmp_imm8, "cmp r0, #0x80")                                             \
  X(adds_imm8, "adds r0, #255")                                            \
  X(subs_imm8, "subs r0, #255")                                            \
  X(ands_t1, "ands r0, r1")                                                \
  X(eors_t1, "eors r0, r1")                                                \
  X(lsls_reg_t1, "lsls r0, r1")                                            \
  X(lsrs_reg_t1, "lsrs r0, r1")                                            \
  X(asrs_reg_t1, "asrs r0, r1")                                            \
  X(adcs_t1, "adcs r0, r1")                                                \
  X(sbcs_t1, "sbcs r0, r1")                                                \
  X(rors_reg_t1, "rors r0, r1")                                            \
  X(tst_t1, "tst r0, r1")                                                  \
  X(rsbs_t1, "rsbs r0, r1, #0")                                            \
  X(cmp_reg_t1, "cmp r0, r1")                                              \
  X(cmn_t1, "cmn r0, r1")                                                  \
  X(orrs_t1, "orrs r0, r1")                                                \
  X(muls_t1, "muls r0, r1, r0")                                            \
  X(bics_t1, "bics r0, r1")                                                \
  X(mvns_t1, "mvns r0, r1")                                                \
  X(add_high, "mov r8, r1\n\tadd r0, r8")                                  \
  X(cmp_high, "mov r8, r1\n\tcmp r0, r8")                                  \
  X(mov_high, "mov r8, r1\n\tmov r0, r8")                                  \
  /* 16-bit inside IT: no flags, except CMP */                             \
  X(it_add_reg, "it cs\n\taddcs r0, r0, r1")                               \
  X(it_sub_imm3, "it cs\n\tsubcs r0, r1, #3")                              \
  X(it_lsl_imm, "it cs\n\tlslcs r0, r1, #3")                               \
  X(it_asr_imm, "it cs\n\tasrcs r0, r1, #32")                              \
  X(it_mov_imm8, "it cc\n\tmovcc r0, #0x12")                               \
  X(it_and, "it cs\n\tandcs r0, r1")                                       \
  X(it_adc, "it cs\n\tadccs r0, r1")                                       \
  X(it_ror_reg, "it cs\n\trorcs r0, r1")                                   \
  X(it_mul, "it cs\n\tmulcs r0, r1, r0")                                   \
  X(it_rsb, "it cs\n\trsbcs r0, r1, #0")                                   \
  X(it_mvn, "it cs\n\tmvncs r0, r1")                                       \
  X(it_cmp, "it cs\n\tcmpcs r0, r1")                                       \
  X(it_adds_then_adc, "itt cs\n\taddscs.w r0, r0, r1\n\tadccs r0, r0, r1") \
  /* 32-bit modified immediate: every pattern, shifter carry */            \
  X(ands_imm_xy, "ands.w r0, r0, #0x000000A5")                             \
  X(ands_imm_00xy00xy, "ands.w r0, r0, #0x00A500A5")                       \
  X(ands_imm_xy00xy00, "ands.w r0, r0, #0xA500A500")                       \
  X(ands_imm_xyxyxyxy, "ands.w r0, r0, #0xA5A5A5A5")                       \
  X(ands_imm_rot_c1, "ands.w r0, r0, #0xFF000000")                         \
  X(ands_imm_rot_c0, "ands.w r0, r0, #0x000003FC")                         \
  X(and_imm_no_s, "and.w r0, r0, #0xFF000000")                             \
  X(orrs_imm_rot, "orrs.w r0, r0, #0x80000000")                            \
  X(orrs_imm_xy, "orrs.w r0, r0, #0x00000055")                             \
  X(eors_imm_rot, "eors.w r0, r0, #0xC0000000")                            \
  X(eors_imm_xyxy, "eors.w r0, r0, #0xFFFFFFFF")                           \
  X(bics_imm_rot, "bics.w r0, r0, #0xF0000000")                            \
  X(bics_imm_xy, "bics.w r0, r0, #0x000000FF")                             \
  X(orns_imm_rot, "orns.w r0, r0, #0x00FF0000")                            \
  X(orns_imm_xy00, "orns.w r0, r0, #0x12001200")                           \
  X(movs_imm_rot_c1, "movs.w r0, #0x80000000")                             \
  X(movs_imm_rot_c0, "movs.w r0, #0x00000100")                             \
  X(movs_imm_zero, "movs.w r0, #0")                                        \
  X(mov_imm_no_s, "mov.w r0, #0x00FF00FF")                                 \
  X(mvns_imm_rot, "mvns.w r0, #0xFF000000")                                \
  X(mvns_imm_xy, "mvns.w r0, #0x00000001")                                 \
  X(tst_imm_rot, "tst.w r0, #0x80000000")                                  \
  X(tst_imm_xyxy, "tst.w r0, #0x01010101")                                 \
  X(teq_imm_rot, "teq.w r0, #0xFF000000")                                  \
  X(teq_imm_xy, "teq.w r0, #0x00000078")                                   \
  X(adds_imm_w, "adds.w r0, r1, #0x7F800000")                              \
  X(adds_imm_one, "adds.w r0, r1, #1")                                     \
  X(add_imm_no_s, "add.w r0, r1, #0xFF00FF00")                             \
  X(adcs_imm, "adcs.w r0, r0, #0x80000000")                                \
  X(adc_imm_no_s, "adc.w r0, r0, #0xFF")                                   \
  X(subs_imm_w, "subs.w r0, r1, #0x00010000")                              \
  X(subs_imm_one, "subs.w r0, r0, #1")                                     \
  X(sbcs_imm, "sbcs.w r0, r0, #0x80000000")                                \
  X(sbc_imm_no_s, "sbc.w r0, r0, #0x2")                                    \
  X(rsbs_imm, "rsbs.w r0, r0, #0")                                         \
  X(rsb_imm_no_s, "rsb.w r0, r1, #0x100")                                  \
  X(cmp_imm_w, "cmp.w r0, #0x80000000")                                    \
  X(cmn_imm_w, "cmn.w r0, #0x00000001")                                    \
  /* 32-bit plain binary immediates */                                     \
  X(addw_imm12, "addw r0, r1, #0xFFF")                                     \
  X(subw_imm12, "subw r0, r1, #0xABC")                                     \
  X(movw_imm16, "movw r0, #0xBEEF")                                        \
  X(movt_imm16, "movt r0, #0xCAFE")                                        \
  /* 32-bit shifted register: every shift through the shifter's carry */   \
  X(ands_lsl0, "ands.w r0, r0, r1")                                        \
  X(ands_lsl1, "ands.w r0, r0, r1, lsl #1")                                \
  X(ands_lsl31, "ands.w r0, r0, r1, lsl #31")                              \
  X(ands_lsr1, "ands.w r0, r0, r1, lsr #1")                                \
  X(ands_lsr32, "ands.w r0, r0, r1, lsr #32")                              \
  X(ands_asr1, "ands.w r0, r0, r1, asr #1")                                \
  X(ands_asr32, "ands.w r0, r0, r1, asr #32")                              \
  X(ands_ror1, "ands.w r0, r0, r1, ror #1")                                \
  X(ands_ror31, "ands.w r0, r0, r1, ror #31")                              \
  X(ands_rrx, "ands.w r0, r0, r1, rrx")                                    \
  X(movs_w_lsl0, "movs.w r0, r1")                                          \
  X(movs_w_lsl5, "lsls.w r0, r1, #5")                                      \
  X(movs_w_lsr32, "lsrs.w r0, r1, #32")                                    \
  X(movs_w_asr17, "asrs.w r0, r1, #17")                                    \
  X(movs_w_ror8, "rors.w r0, r1, #8")                                      \
  X(movs_w_rrx, "rrxs r0, r1")                                             \
  X(mov_w_rrx_no_s, "rrx r0, r1")                                          \
  X(mvns_w_lsl4, "mvns.w r0, r1, lsl #4")                                  \
  X(orrs_w_lsr3, "orrs.w r0, r0, r1, lsr #3")                              \
  X(orns_w_asr2, "orns.w r0, r0, r1, asr #2")                              \
  X(eors_w_ror16, "eors.w r0, r0, r1, ror #16")                            \
  X(bics_w_lsl8, "bics.w r0, r0, r1, lsl #8")                              \
  X(tst_w_ror1, "tst.w r0, r1, ror #1")                                    \
  X(teq_w_lsr32, "teq.w r0, r1, lsr #32")                                  \
  X(adds_w_lsl3, "adds.w r0, r0, r1, lsl #3")                              \
  X(adds_w_lsr32, "adds.w r0, r0, r1, lsr #32")                            \
  X(adds_w_asr5, "adds.w r0, r0, r1, asr #5")                              \
  X(adds_w_rrx, "adds.w r0, r0, r1, rrx")                                  \
  X(add_w_no_s, "add.w r0, r0, r1, ror #4")                                \
  X(adcs_w_lsl1, "adcs.w r0, r0, r1, lsl #1")                              \
  X(subs_w_asr32, "subs.w r0, r0, r1, asr #32")                            \
  X(sbcs_w_lsr1, "sbcs.w r0, r0, r1, lsr #1")                              \
  X(rsbs_w_lsl2, "rsbs.w r0, r0, r1, lsl #2")                              \
  X(rsb_w_no_s, "rsb.w r0, r0, r1")                                        \
  X(cmp_w_lsl3, "cmp.w r0, r1, lsl #3")                                    \
  X(cmn_w_asr1, "cmn.w r0, r1, asr #1")                                    \
  /* 32-bit register-controlled shifts, amount = r1[7:0] */                \
  X(lsls_w_reg, "lsls.w r0, r0, r1")                                       \
  X(lsrs_w_reg, "lsrs.w r0, r0, r1")                                       \
  X(asrs_w_reg, "asrs.w r0, r0, r1")                                       \
  X(rors_w_reg, "rors.w r0, r0, r1")                                       \
  X(lsl_w_reg_no_s, "lsl.w r0, r0, r1")                                    \
  X(ror_w_reg_no_s, "ror.w r0, r0, r1")                                    \
  /* 32-bit forms inside IT */                                             \
  X(it_ands_w, "it cs\n\tandscs.w r0, r0, r1, lsl #1")                     \
  X(it_sub_w_imm, "it cc\n\tsubcc.w r0, r0, #0x00FF0000")                  \
  X(it_lsrs_w_reg, "it cs\n\tlsrscs.w r0, r0, r1")

// The list is expanded here with CASE_DEFINE and again for kCases, so a new entry reaches both in
// the same order. Entries have no separator between them, so each macro must supply its own. Cases
// under "it cs" act only when C is set on entry; otherwise r0 keeps its input. it_adds_then_adc
// tests C twice: 0xFFFFFFFF + 0x20 gives 0x1F with C set, so ADC runs and gives 0x40, while
// 0x12345678 + 0x1F carries nothing, so ADC is skipped and 0x12345697 remains. The high-register
// cases overwrite r8, so no live value may sit there across a case.
ALU_CASES(CASE_DEFINE)
static const case_t kCases[] = {ALU_CASES(CASE_ENTRY)};

// The second operand doubles as a shift amount: 0, 255, 1, 0 (bit 31 only), 31, 32, 33, 256.
static const uint32_t kPairs[][2] = {
    {0x00000000u, 0x00000000u}, {0x00000001u, 0xFFFFFFFFu}, {0x7FFFFFFFu, 0x00000001u}, {0x80000000u, 0x80000000u},
    {0x12345678u, 0x0000001Fu}, {0xFFFFFFFFu, 0x00000020u}, {0x87654321u, 0x00000021u}, {0xF0F0F0F0u, 0x00000100u},
};

// Register shifts use only the low byte of r1, so 0x80000000 and 0x100 both shift by 0 and leave
// the value and C alone. For 0xFFFFFFFF by 32, LSL and LSR give 0 with C = 1, taken from the last
// bit shifted out, and ROR keeps the value and copies bit 31 to C. For 0x87654321 by 33, LSL and
// LSR give 0 with C = 0, ASR fills with the sign to 0xFFFFFFFF, and ROR acts like a rotate by 1,
// giving 0xC3B2A190. Changing a pair can lose one of these edges for the whole list.
CASE_PROGRAM(kCases, kPairs)
