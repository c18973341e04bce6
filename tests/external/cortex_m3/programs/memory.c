// Loads and stores of every size and addressing mode (16-bit immediate and
// register, SP-relative, 32-bit imm12, negative imm8, pre- and post-index with
// writeback, register offset with LSL 0-3, literal both ways, unprivileged T
// forms, unaligned with UNALIGN_TRP clear, hints), LDM/STM/PUSH/POP in all
// their encodings, LDRD/STRD and the exclusive monitor.
#include "cases.h"

// Lists short assembly snippets that exercise the load and store instructions, each under its own
// name. Most take r0 as the base address and r1 as the index, load into r2 and r3 and store from
// r4; the literal cases carry their own data instead. The list is expanded twice, first through
// REG_CASE_DEFINE and then through REG_CASE_ENTRY to fill kCases, so a case added here reaches
// both places. REG_CASE_PROGRAM then takes the finished table. The SVC handler at the end serves
// the one case that needs an exception in the middle.
#define MEMORY_CASES(X)                                                                         \
  X(ldr_imm5, "ldr r2, [r0, #124]")                                                             \
  X(ldrb_imm5, "ldrb r2, [r0, #31]")                                                            \
  X(ldrh_imm5, "ldrh r2, [r0, #62]")                                                            \
  X(str_imm5, "str r4, [r0, #4]")                                                               \
  X(strb_imm5, "strb r4, [r0, #31]")                                                            \
  X(strh_imm5, "strh r4, [r0, #2]")                                                             \
  X(ldr_reg, "ldr r2, [r0, r1]")                                                                \
  X(ldrb_reg, "ldrb r2, [r0, r1]")                                                              \
  X(ldrh_reg, "ldrh r2, [r0, r1]")                                                              \
  X(ldrsb_reg, "ldrsb r2, [r0, r1]")                                                            \
  X(ldrsh_reg, "ldrsh r2, [r0, r1]")                                                            \
  X(str_reg, "str r4, [r0, r1]")                                                                \
  X(strb_reg, "strb r4, [r0, r1]")                                                              \
  X(strh_reg, "strh r4, [r0, r1]")                                                              \
  X(sp_relative,                                                                                \
    "mov r12, sp\n\tmov sp, r0\n\tstr r4, [sp, #252]\n\t"                                       \
    "ldr r2, [sp, #8]\n\tldr r3, [sp, #252]\n\tmov sp, r12")                                    \
  X(ldr_literal_t1, "ldr r2, 1f\n\tb 2f\n\t.balign 4\n1:\t.word 0xCAFEF00D\n2:")                \
  X(ldr_w_imm12, "ldr.w r2, [r0, #0x101]")                                                      \
  X(ldrb_w_imm12, "ldrb.w r2, [r0, #0xFF]")                                                     \
  X(ldrh_w_imm12, "ldrh.w r2, [r0, #0xFE]")                                                     \
  X(ldrsb_w_imm12, "ldrsb.w r2, [r0, #0xF3]")                                                   \
  X(ldrsh_w_imm12, "ldrsh.w r2, [r0, #0xF2]")                                                   \
  X(str_w_imm12, "str.w r4, [r0, #0xFC]")                                                       \
  X(strb_w_imm12, "strb.w r4, [r0, #0xFF]")                                                     \
  X(strh_w_imm12, "strh.w r4, [r0, #0xFE]")                                                     \
  X(ldr_neg_imm8, "ldr r2, [r0, #-255]")                                                        \
  X(ldrsh_neg_imm8, "ldrsh r2, [r0, #-3]")                                                      \
  X(ldrsb_neg_imm8, "ldrsb r2, [r0, #-128]")                                                    \
  X(strb_neg_imm8, "strb r4, [r0, #-1]")                                                        \
  X(strh_neg_imm8, "strh r4, [r0, #-77]")                                                       \
  X(ldr_pre_wb, "ldr r2, [r0, #-8]!")                                                           \
  X(ldrsb_pre_wb, "ldrsb r2, [r0, #77]!")                                                       \
  X(ldrh_pre_wb, "ldrh r2, [r0, #-2]!")                                                         \
  X(str_pre_wb, "str r4, [r0, #-4]!")                                                           \
  X(strh_pre_wb, "strh r4, [r0, #6]!")                                                          \
  X(strb_pre_wb, "strb r4, [r0, #255]!")                                                        \
  X(ldr_post, "ldr r2, [r0], #-12")                                                             \
  X(ldrh_post, "ldrh r2, [r0], #255")                                                           \
  X(ldrsh_post, "ldrsh r2, [r0], #-255")                                                        \
  X(ldrb_post, "ldrb r2, [r0], #1")                                                             \
  X(strb_post, "strb r4, [r0], #1")                                                             \
  X(str_post, "str r4, [r0], #-255")                                                            \
  X(strh_post, "strh r4, [r0], #100")                                                           \
  X(ldr_reg_lsl0, "ldr.w r2, [r0, r1]")                                                         \
  X(ldr_reg_lsl2, "ldr.w r2, [r0, r1, lsl #2]")                                                 \
  X(ldrb_reg_lsl1, "ldrb.w r2, [r0, r1, lsl #1]")                                               \
  X(ldrh_reg_lsl3, "ldrh.w r2, [r0, r1, lsl #3]")                                               \
  X(ldrsb_reg_lsl2, "ldrsb.w r2, [r0, r1, lsl #2]")                                             \
  X(ldrsh_reg_lsl1, "ldrsh.w r2, [r0, r1, lsl #1]")                                             \
  X(str_reg_lsl3, "str.w r4, [r0, r1, lsl #3]")                                                 \
  X(strb_reg_lsl2, "strb.w r4, [r0, r1, lsl #2]")                                               \
  X(strh_reg_lsl1, "strh.w r4, [r0, r1, lsl #1]")                                               \
  X(ldr_w_literal_forward, "ldr.w r2, 1f\n\tb 2f\n\t.balign 4\n1:\t.word 0x89ABCDEF\n2:")       \
  X(ldr_w_literal_backward, "b 2f\n\t.balign 4\n1:\t.word 0x13579BDF\n2:\tldr.w r2, 1b")        \
  X(ldrb_literal, "ldrb.w r2, 1f\n\tb 2f\n\t.balign 4\n1:\t.word 0x8899AABB\n2:")               \
  X(ldrh_literal, "ldrh.w r2, 1f\n\tb 2f\n\t.balign 4\n1:\t.word 0x8899AABB\n2:")               \
  X(ldrsb_literal, "ldrsb.w r2, 1f\n\tb 2f\n\t.balign 4\n1:\t.word 0x8899AABB\n2:")             \
  X(ldrsh_literal, "b 2f\n\t.balign 4\n1:\t.word 0x8899AABB\n2:\tldrsh.w r2, 1b")               \
  X(ldrt, "ldrt r2, [r0, #4]")                                                                  \
  X(ldrbt, "ldrbt r2, [r0, #255]")                                                              \
  X(ldrht, "ldrht r2, [r0, #1]")                                                                \
  X(ldrsbt, "ldrsbt r2, [r0, #3]")                                                              \
  X(ldrsht, "ldrsht r2, [r0, #6]")                                                              \
  X(strt, "strt r4, [r0, #8]")                                                                  \
  X(strbt, "strbt r4, [r0, #9]")                                                                \
  X(strht, "strht r4, [r0, #10]")                                                               \
  X(ldr_unaligned_1, "ldr.w r2, [r0, #1]")                                                      \
  X(ldr_unaligned_2, "ldr.w r2, [r0, #2]")                                                      \
  X(ldr_unaligned_3, "ldr.w r2, [r0, #3]")                                                      \
  X(ldrh_unaligned, "ldrh.w r2, [r0, #3]")                                                      \
  X(ldrsh_unaligned, "ldrsh.w r2, [r0, #1]")                                                    \
  X(str_unaligned, "str.w r4, [r0, #3]")                                                        \
  X(strh_unaligned, "strh.w r4, [r0, #1]")                                                      \
  X(ldr_reg_unaligned, "ldr r2, [r0, r1]\n\tldr r3, [r0, r1]")                                  \
  X(hints, "pld [r0]\n\tpli [r0, #4]\n\tpld [r0, r1, lsl #2]")                                  \
  X(it_load_store, "cmp r1, #3\n\tite eq\n\tldreq r2, [r0, #8]\n\tstrne r4, [r0, #8]")          \
  X(it_skipped_writeback, "cmp r1, #3\n\tit ne\n\tldrne r2, [r0, #4]!")                         \
  X(stmia_t1, "stmia r0!, {r1, r2, r5}")                                                        \
  X(stmia_t1_base_lowest, "stmia r0!, {r0, r2}")                                                \
  X(ldmia_t1_wb, "ldmia r0!, {r1, r2, r3}")                                                     \
  X(ldmia_t1_base_in_list, "ldmia r0, {r0, r1, r4}")                                            \
  X(stmia_w, "stmia.w r0, {r1-r7}")                                                             \
  X(stmia_w_wb, "stmia.w r0!, {r2, r4, r6}")                                                    \
  X(stmdb_wb, "stmdb r0!, {r1-r3}")                                                             \
  X(stmdb, "stmdb r0, {r2, r5}")                                                                \
  X(ldmia_w_wb, "ldmia.w r0!, {r2-r7}")                                                         \
  X(ldmia_w_base_in_list, "ldmia.w r0, {r0, r2}")                                               \
  X(ldmdb_wb, "ldmdb r0!, {r2, r3, r4}")                                                        \
  X(ldmdb, "ldmdb r0, {r1-r7}")                                                                 \
  X(push_pop_t1,                                                                                \
    "mov r12, sp\n\tmov sp, r0\n\tpush {r1-r3, lr}\n\tpop {r4-r7}\n\t"                          \
    "mov r0, sp\n\tmov sp, r12")                                                                \
  X(push_pop_w,                                                                                 \
    "mov r12, sp\n\tmov sp, r0\n\tpush.w {r1, r2, r3, r4, r5, r6, r7}\n\t"                      \
    "pop.w {r1, r2, r3}\n\tmov r0, sp\n\tmov sp, r12")                                          \
  X(push_pop_single,                                                                            \
    "mov r12, sp\n\tmov sp, r0\n\tpush.w {r5}\n\tpop.w {r6}\n\t"                                \
    "mov r0, sp\n\tmov sp, r12")                                                                \
  X(ldrd_offset, "ldrd r2, r3, [r0, #8]")                                                       \
  X(ldrd_pre_wb, "ldrd r2, r3, [r0, #-8]!")                                                     \
  X(ldrd_post, "ldrd r4, r5, [r0], #16")                                                        \
  X(ldrd_not_consecutive, "ldrd r5, r2, [r0, #248]")                                            \
  X(strd_offset, "strd r2, r3, [r0, #4]")                                                       \
  X(strd_pre_wb, "strd r4, r5, [r0, #-16]!")                                                    \
  X(strd_post, "strd r6, r7, [r0], #-8")                                                        \
  X(ldrd_literal, "ldrd r2, r3, 1f\n\tb 2f\n\t.balign 4\n1:\t.word 0x01234567, 0x89ABCDEF\n2:") \
  X(ldrex_strex, "ldrex r2, [r0]\n\tstrex r3, r4, [r0]")                                        \
  X(strex_twice, "ldrex r2, [r0]\n\tstrex r3, r4, [r0]\n\tstrex r5, r6, [r0]")                  \
  X(strex_without_ldrex, "strex r3, r4, [r0]")                                                  \
  X(clrex_drops, "ldrex r2, [r0, #4]\n\tclrex\n\tstrex r3, r4, [r0, #4]")                       \
  X(ldrex_offset, "ldrex r2, [r0, #252]\n\tstrex r3, r4, [r0, #252]")                           \
  X(ldrexb_strexb, "ldrexb r2, [r0]\n\tstrexb r3, r4, [r0]")                                    \
  X(ldrexh_strexh, "adds r0, #2\n\tldrexh r2, [r0]\n\tstrexh r3, r4, [r0]")                     \
  X(ldrexb_unaligned_ok, "adds r0, #1\n\tldrexb r2, [r0]\n\tstrexb r3, r4, [r0]")               \
  X(exception_drops_monitor, "ldrex r2, [r0]\n\tsvc #0\n\tstrex r3, r4, [r0]")

// First expansion of the list. It stands before kCases so that what it defines for a case is
// already declared when the table entries are compiled.
MEMORY_CASES(REG_CASE_DEFINE)
static const reg_case_t kCases[] = {MEMORY_CASES(REG_CASE_ENTRY)};

// Does nothing but be an exception between LDREX and STREX.
__asm__("  .text\n  .global SVC_Handler\n  .thumb_func\nSVC_Handler:\n  bx lr\n");

// Takes the array itself, so this line has to follow the table. exception_drops_monitor also
// depends on the SVC_Handler above: its BX LR is a full exception return, which restores r0 to r3
// from the frame, so the handler disturbs no result. Exception entry and return clear the local
// monitor, so the STREX after the SVC writes 1 to r3 and does not store r4.
REG_CASE_PROGRAM(kCases)
