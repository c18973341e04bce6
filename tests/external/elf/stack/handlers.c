/* Two interrupt handlers, each with a frame of its own. */
#define HANDLER_A first_IRQHandler
#define HANDLER_B second_IRQHandler
#include "vectors.h"

volatile int sink;

__attribute__((noinline)) void work(int n) {
  volatile int local[16];
  local[n & 15] = n;
  sink = local[3];
}
void first_IRQHandler(void) { work(1); }
void second_IRQHandler(void) {
  volatile int local[32];
  local[sink & 31] = 2;
  sink = local[5];
}
void Reset_Handler(void) {
  for (;;) work(sink);
}
