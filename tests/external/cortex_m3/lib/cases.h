// Table-driven instruction cases: each case is one piece of assembly that
// reads r0 and r1, writes r0, and runs with the APSR flags the caller chose.
// Afterwards r0 and APSR are the results.
#pragma once
#include "test.h"

typedef void (*case_fn)(const uint32_t *in, uint32_t *out);
typedef struct {
  const char *name;
  case_fn run;
} case_t;

// in = {r0, r1, apsr}, out = {r0, apsr}
#define CASE_DEFINE(id, text)                                                                 \
  static void id(const uint32_t *in, uint32_t *out) {                                         \
    __asm__ volatile("ldr r2, [%[in], #8]\n\tmsr apsr_nzcvq, r2\n\t"                          \
                     "ldr r0, [%[in], #0]\n\tldr r1, [%[in], #4]\n\t" text                    \
                     "\n\tmrs r2, apsr\n\tstr r0, [%[out], #0]\n\tstr r2, [%[out], #4]\n\t"   \
                     :                                                                        \
                     : [in] "r"(in), [out] "r"(out)                                           \
                     : "r0", "r1", "r2", "r8", "cc", "memory");                               \
  }
#define CASE_ENTRY(id, text) {#id, id},

// Runs every case on every (r0, r1) pair, once with all flags clear and once
// with N, Z, C and V set, and prints one line per case and pair.
void run_cases(const case_t *cases, uint32_t case_count, const uint32_t (*pairs)[2], uint32_t pair_count);
