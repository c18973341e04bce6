@ Prints through semihosting around a BKPT that is no semihosting call, then
@ exits with status 3: a debugger stops at the BKPT only.
#include "vectors.inc"

    .equ SYS_WRITE0, 0x04
    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026

    .thumb_func
    .global reset
reset:
    movs r0, #SYS_WRITE0
    ldr r1, =before
    bkpt 0xab
    .global stop_here
stop_here:
    bkpt 0x01
    movs r0, #SYS_WRITE0
    ldr r1, =after
    bkpt 0xab
    movs r0, #SYS_EXIT_EXTENDED
    ldr r1, =exit_block
    bkpt 0xab
    .ltorg

    .section .rodata
before:
    .asciz "before the breakpoint\n"
after:
    .asciz "after the breakpoint\n"
    .align 2
exit_block:
    .word ADP_STOPPED_APPLICATION_EXIT, 3
