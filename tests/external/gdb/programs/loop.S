@ Runs for ever: reads `source`, writes `counter`. The packet tests stop it,
@ step it and watch both words.
#include "vectors.inc"

    .thumb_func
    .global reset
reset:
    ldr r0, =counter
    ldr r1, =source
loop:
    ldr r2, [r1]
    adds r2, #1
    str r2, [r0]
    b loop
    .ltorg

    .bss
    .align 2
    .global counter, source
counter:
    .space 4
source:
    .space 4
