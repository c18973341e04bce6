// Runs every case of it_blocks.S under all 16 NZCV combinations and prints the
// executed-instruction bits, one line per case.
#include "test.h"

typedef struct {
  uint32_t (*run)(uint32_t flags);
  const char* name;
} it_case_t;

extern const it_case_t it_table[], it_table_end[];

int main(void) {
  SCB_CCR = CCR_STKALIGN;
  for (const it_case_t* c = it_table; c < it_table_end; ++c) {
    out_str(c->name);
    out_str(" nzcv0-f:");
    for (uint32_t flags = 0; flags < 16; ++flags) {
      const uint32_t executed = c->run(flags << 28);
      out_str(" ");
      out_str((const char[]){"0123456789abcdef"[executed >> 4], "0123456789abcdef"[executed & 15], 0});
    }
    out_nl();
  }
  out_line("done");
  return 0;
}
