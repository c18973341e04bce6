/* Recursion, directly or through a table the function itself fills. */
#include "vectors.h"

volatile int sink;
struct ops {
  int (*next)(int);
} table;

#ifdef THROUGH_TABLE
__attribute__((noinline)) int walk(int n) { return n ? table.next(n - 1) : 0; }
#else
__attribute__((noinline)) int walk(int n) { return n ? walk(n - 1) + sink : 0; }
#endif

void Reset_Handler(void) {
  table.next = walk;
  for (;;) sink = walk(sink);
}
