/* A function pointer stored through a pointer the analysis cannot follow
 * (from an address it computes) is reachable from any call through a value
 * loaded the same way; memcpy comes from the C library. */
#include <string.h>
#include "vectors.h"

volatile unsigned sink;
char source[8];
typedef void (*handler)(void);

__attribute__((noinline)) void deep(void) {
  volatile char big[700];
  big[sink & 511] = 1;
  sink = big[3];
}
__attribute__((noinline)) handler* slot(unsigned seed) { return (handler*)(0x20000100u + (seed & 0x3c)); }

void Reset_Handler(void) {
  char copy[8];
  memcpy(copy, source, sink & 7);
  *slot(sink) = deep;
  for (;;) (*slot(sink + (unsigned)copy[1]))();
}
