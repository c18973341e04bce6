// Table branches, compare-and-branch, calls and every way of writing the PC:
// BL, BLX and BX register, POP and LDM with PC, LDR PC, MOV PC and ADD PC.
// r2 records the path taken; r1 (3 or -3) picks the table entry.
#include "cases.h"

// Table entries count halfwords from the PC, which reads as the TBB or TBH address plus 4; in
// tbb_register_base r5 only locates the table, and the offsets still start at label 0. BX, BLX,
// POP, LDM and LDR into the PC need bit 0 of the target set to stay in Thumb state, hence the
// added 1; MOV and ADD into the PC ignore it. The pop cases save sp in r12 and use r0 as the
// stack, while the ldm and ldr cases store at r0 and up, so r0 must point at aligned, writable
// memory with at least two words free on either side.
#define BRANCH_CASES(X)                                                                    \
  X(tbb_pc,                                                                                \
    "and r4, r1, #3\n\ttbb [pc, r4]\n"                                                     \
    "1:\t.byte (2f-1b)/2, (3f-1b)/2, (4f-1b)/2, (5f-1b)/2\n"                               \
    "2:\tmovs r2, #10\n\tb 9f\n3:\tmovs r2, #11\n\tb 9f\n"                                 \
    "4:\tmovs r2, #12\n\tb 9f\n5:\tmovs r2, #13\n9:")                                      \
  X(tbh_pc,                                                                                \
    "and r4, r1, #3\n\ttbh [pc, r4, lsl #1]\n"                                             \
    "1:\t.hword (2f-1b)/2, (3f-1b)/2, (4f-1b)/2, (5f-1b)/2\n"                              \
    "2:\tmovs r2, #20\n\tb 9f\n3:\tmovs r2, #21\n\tb 9f\n"                                 \
    "4:\tmovs r2, #22\n\tb 9f\n5:\tmovs r2, #23\n9:")                                      \
  X(tbb_register_base,                                                                     \
    "adr.w r5, 1f\n\tand r4, r1, #2\n\ttbb [r5, r4]\n"                                     \
    "0:\tmovs r2, #30\n\tb 9f\n3:\tmovs r2, #31\n\tb 9f\n"                                 \
    "\t.balign 4\n1:\t.byte 0, 0, (3b-0b)/2\n\t.balign 2\n9:")                             \
  X(cbz_taken_or_not, "movs r2, #0\n\tsubs r4, r1, #3\n\tcbz r4, 1f\n\tmovs r2, #1\n1:")   \
  X(cbnz_taken_or_not, "movs r2, #0\n\tsubs r4, r1, #3\n\tcbnz r4, 1f\n\tmovs r2, #1\n1:") \
  X(cbz_far,                                                                               \
    "movs r2, #0\n\tsubs r4, r1, #3\n\tcbz r4, 1f\n\tmovs r2, #1\n"                        \
    "\t.rept 61\n\tnop\n\t.endr\n1:")                                                      \
  X(bl_link, "bl 1f\n\tb 2f\n1:\tmov r2, lr\n\tbx lr\n2:\tmovs r3, #1")                    \
  X(bl_w_far, "bl 1f\n\tb 2f\n\t.rept 700\n\tnop\n\t.endr\n1:\tmov r2, lr\n\tbx lr\n2:")   \
  X(blx_register,                                                                          \
    "adr.w r4, 1f\n\torr r4, r4, #1\n\tblx r4\n\tb 2f\n"                                   \
    "\t.balign 4\n1:\tmov r2, lr\n\tbx lr\n2:")                                            \
  X(bx_register,                                                                           \
    "adr.w r4, 1f\n\tadds r4, #1\n\tmovs r2, #1\n\tbx r4\n\tmovs r2, #2\n"                 \
    "\t.balign 4\n1:\tadds r2, #4")                                                        \
  X(mov_pc,                                                                                \
    "adr.w r4, 1f\n\tmovs r2, #1\n\tmov pc, r4\n\tmovs r2, #2\n"                           \
    "\t.balign 4\n1:\tadds r2, #8")                                                        \
  X(add_pc,                                                                                \
    "and r4, r1, #2\n\tlsls r4, r4, #1\n\tmovs r2, #0\n\tadd pc, r4\n"                     \
    "\tnop\n\tadds r2, #1\n\tadds r2, #2\n\tadds r2, #4\n\tadds r2, #8")                   \
  X(pop_pc,                                                                                \
    "mov r12, sp\n\tmov sp, r0\n\tadr.w r4, 1f\n\torr r4, r4, #1\n"                        \
    "\tpush {r4}\n\tmovs r2, #1\n\tpop {pc}\n\tmovs r2, #2\n"                              \
    "\t.balign 4\n1:\tmov r3, sp\n\tmov sp, r12")                                          \
  X(pop_w_regs_pc,                                                                         \
    "mov r12, sp\n\tmov sp, r0\n\tadr.w r4, 1f\n\torr r4, r4, #1\n"                        \
    "\tmovs r5, #5\n\tpush {r4}\n\tpush {r5}\n\tpop.w {r6, pc}\n"                          \
    "\tmovs r2, #2\n\t.balign 4\n1:\tmov r3, sp\n\tmov sp, r12")                           \
  X(ldm_pc,                                                                                \
    "adr.w r4, 1f\n\torr r4, r4, #1\n\tstr r4, [r0, #4]\n\tstr r1, [r0]\n"                 \
    "\tldmia.w r0!, {r5, pc}\n\tmovs r2, #2\n\t.balign 4\n1:\tadds r2, #16")               \
  X(ldr_pc_post,                                                                           \
    "adr.w r4, 1f\n\torr r4, r4, #1\n\tstr r4, [r0]\n"                                     \
    "\tldr.w pc, [r0], #4\n\tmovs r2, #2\n\t.balign 4\n1:\tadds r2, #32")                  \
  X(ldr_pc_literal, "ldr.w pc, 1f\n\t.balign 4\n1:\t.word 2f + 1\n2:\tmovs r2, #64")       \
  X(it_bx_last,                                                                            \
    "adr.w r4, 1f\n\tadds r4, #1\n\tmovs r2, #0\n\tcmp r1, #3\n"                           \
    "\titt eq\n\tmoveq r2, #1\n\tbxeq r4\n\tadds r2, #2\n"                                 \
    "\t.balign 4\n1:\tadds r2, #4")                                                        \
  X(b_w_far, "movs r2, #0\n\tb.w 1f\n\t.rept 1100\n\tnop\n\t.endr\n1:\tadds r2, #1")       \
  X(bcond_w_far,                                                                           \
    "movs r2, #0\n\tcmp r1, #3\n\tbeq.w 1f\n\tmovs r2, #1\n"                               \
    "\t.rept 300\n\tnop\n\t.endr\n1:\tadds r2, #2")

BRANCH_CASES(REG_CASE_DEFINE)
static const reg_case_t kCases[] = {BRANCH_CASES(REG_CASE_ENTRY)};

// Worked results for r1 = 3 and r1 = -3: masking with 3 gives index 3 or 1, so tbb_pc ends with r2
// = 13 or 11, and masking with 2 gives 2 or 0, so tbb_register_base ends with 31 or 30. In add_pc
// the offset is 4 or 0, which skips two additions or none and leaves 12 or 15. it_bx_last gives 5
// when the BX is taken and 6 when it is not. In bl_link, bl_w_far and blx_register r2 holds the
// return address with bit 0 set, so it changes whenever the code moves.
REG_CASE_PROGRAM(kCases)
