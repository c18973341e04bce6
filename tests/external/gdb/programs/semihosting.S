@ Prints through semihosting around a BKPT that is no semihosting call, then
@ exits with status 3: a debugger stops at the BKPT only.
#include "vectors.inc"
#include "semihosting.inc"

    .thumb_func
    .global reset
reset:
    sys_write0 before
    .global stop_here
stop_here:
    bkpt 0x01
    sys_write0 after
    sys_exit exit_block
    .ltorg

    .section .rodata
before:
    .asciz "before the breakpoint\n"
after:
    .asciz "after the breakpoint\n"
    .align 2
exit_block:
    .word ADP_STOPPED_APPLICATION_EXIT, 3
