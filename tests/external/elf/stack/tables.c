/* A table filled at start-up holds a small leaf; a deep function's address
 * sits in a second table that nothing calls through. */
#include "vectors.h"

struct ops {
  void (*step)(int);
};
struct ops used_table;
struct ops unused_table;
volatile int sink;

__attribute__((noinline)) void leaf(int v) { sink = v; }
__attribute__((noinline)) void deep(int v) {
  volatile char big[1000];
  big[v] = 1;
  sink = big[3];
}
__attribute__((noinline)) void bind(void) {
  used_table.step = leaf;
#ifdef DEEP_IN_USED_TABLE
  used_table.step = deep;
#endif
  unused_table.step = deep;
}
void Reset_Handler(void) {
  bind();
  for (;;) used_table.step(sink);
}
