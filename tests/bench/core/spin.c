// The tightest loop there is: a counter and a compare, nothing else, for the
// dispatch cost of one instruction on each machine.
#include "test.h"

int main(void) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < 50000000u; ++i) {
    __asm__ volatile("" : "+r"(count));
    ++count;
  }
  out_str("spin result ");
  out_hex(count);
  out_nl();
  return 0;
}
