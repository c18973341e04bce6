/*
 * Runs tables of instruction cases and prints the machine state each leaves behind, without
 * judging it. One runner feeds operand pairs and starting flags; the other loads eight registers
 * and also hashes a scratch buffer that the cases may change.
 */
#include "cases.h"

// Bit 27, Q, is clear in both values, so a Q in the output was set by the case itself.
static const uint32_t kFlagsIn[2] = {0x00000000u, 0xF0000000u};

void run_cases(const case_t* cases, uint32_t case_count, const uint32_t (*pairs)[2], uint32_t pair_count) {
  for (uint32_t c = 0; c < case_count; ++c) {
    for (uint32_t p = 0; p < pair_count; ++p) {
      out_str(cases[c].name);
      out_str(" ");
      out_hex(pairs[p][0]);
      out_str(" ");
      out_hex(pairs[p][1]);
      out_str(" ->");
      for (int f = 0; f < 2; ++f) {
        const uint32_t in[3] = {pairs[p][0], pairs[p][1], kFlagsIn[f]};
        uint32_t out[2];
        cases[c].run(in, out);
        out_str(" ");
        out_hex(out[0]);
        out_flags(out[1]);
      }
      out_nl();
    }
  }
}

uint8_t scratch[512] __attribute__((aligned(8)));

static const uint32_t kIndexes[2] = {3u, 0xFFFFFFFDu};

static uint32_t scratch_hash(void) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (uint32_t i = 0; i < sizeof scratch; ++i) hash = (hash ^ scratch[i]) * 16777619u;
  return hash;
}

void run_reg_cases(const reg_case_t* cases, uint32_t case_count) {
  for (uint32_t c = 0; c < case_count; ++c) {
    for (int i = 0; i < 2; ++i) {
      // Refilled before each run so that stores by one case cannot leak into the next hash; the
      // bytes begin 0x80, 0x9D, 0xBA.
      for (uint32_t b = 0; b < sizeof scratch; ++b) scratch[b] = (uint8_t)(b * 0x1Du + 0x80u);
      uint32_t regs[8] = {(uint32_t)&scratch[256],
                          kIndexes[i],
                          0x22222222u,
                          0x33333333u,
                          0x80004444u,
                          0x55555555u,
                          0x66666666u,
                          0x77777777u};
      cases[c].run(regs);
      out_str(cases[c].name);
      out_str(i == 0 ? " i=+3" : " i=-3");
      for (int r = 0; r < 8; ++r) {
        out_str(" ");
        out_hex(regs[r]);
      }
      out_kv("mem", scratch_hash());
      out_nl();
    }
  }
}
