#include "cases.h"

static const uint32_t kFlagsIn[2] = {0x00000000u, 0xF0000000u};

void run_cases(const case_t *cases, uint32_t case_count, const uint32_t (*pairs)[2], uint32_t pair_count) {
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
