// Table-driven instruction cases: each case is one piece of assembly that
// reads r0 and r1, writes r0, and runs with the APSR flags the caller chose.
// Afterwards r0 and APSR are the results.
#pragma once
#include "test.h"

typedef void (*case_fn)(const uint32_t* in, uint32_t* out);
typedef struct {
  const char* name;
  case_fn run;
} case_t;

// in = {r0, r1, apsr}, out = {r0, apsr}
#define CASE_DEFINE(id, text)                                                  \
  static void id(const uint32_t* in, uint32_t* out) {                          \
    __asm__ volatile(                                                          \
        "ldr r2, [%[in], #8]\n\tmsr apsr_nzcvq, r2\n\t"                        \
        "ldr r0, [%[in], #0]\n\tldr r1, [%[in], #4]\n\t" text                  \
        "\n\tmrs r2, apsr\n\tstr r0, [%[out], #0]\n\tstr r2, [%[out], #4]\n\t" \
        :                                                                      \
        : [in] "r"(in), [out] "r"(out)                                         \
        : "r0", "r1", "r2", "r8", "cc", "memory");                             \
  }
#define CASE_ENTRY(id, text) {#id, id},

#define COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

// The whole of a case program: STKALIGN set (UNALIGN_TRP and DIV_0_TRP
// clear), every case run, "done".
#define CASE_PROGRAM(cases, pairs)                             \
  int main(void) {                                             \
    SCB_CCR = CCR_STKALIGN;                                    \
    run_cases(cases, COUNT_OF(cases), pairs, COUNT_OF(pairs)); \
    out_line("done");                                          \
    return 0;                                                  \
  }
#define REG_CASE_PROGRAM(cases)            \
  int main(void) {                         \
    SCB_CCR = CCR_STKALIGN;                \
    run_reg_cases(cases, COUNT_OF(cases)); \
    out_line("done");                      \
    return 0;                              \
  }

// Runs every case on every (r0, r1) pair, once with all flags clear and once
// with N, Z, C and V set, and prints one line per case and pair.
void run_cases(const case_t* cases, uint32_t case_count, const uint32_t (*pairs)[2], uint32_t pair_count);

// Register cases: r0-r7 come from the runner (r0 = the middle of a 512-byte
// scratch buffer, r1 = an index, r2-r7 = patterns), the text may use r0-r7,
// r12 and lr, and the runner prints r0-r7 and a hash of the buffer after it.
typedef void (*reg_case_fn)(uint32_t* regs);
typedef struct {
  const char* name;
  reg_case_fn run;
} reg_case_t;

#define REG_CASE_DEFINE(id, text)                                                                    \
  static void id(uint32_t* regs) {                                                                   \
    __asm__ volatile("clrex\n\tldm %[r], {r0-r7}\n\t" text "\n\tstm %[r], {r0-r7}\n\t"               \
                     :                                                                               \
                     : [r] "h"(regs)                                                                 \
                     : "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r12", "lr", "cc", "memory"); \
  }
#define REG_CASE_ENTRY(id, text) {#id, id},

extern uint8_t scratch[512];
// Runs every case with r1 = 3 and with r1 = -3, from a freshly filled buffer.
void run_reg_cases(const reg_case_t* cases, uint32_t case_count);
