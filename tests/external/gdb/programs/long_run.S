@ Sleeps through eight wraps of SysTick at the reset clock (HSI, 8 MHz: about
@ 16.8 s of virtual time, longer than the built-in demo's time-outs), then
@ prints through semihosting and exits with status 7.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .section .text
    .word 0x20010000
    .word reset
    .rept 13
    .word 0
    .endr
    .word systick

#include "semihosting.inc"

    .equ SYST_CSR, 0xE000E010
    .equ WRAPS, 8

    .thumb_func
    .global reset
reset:
    movs r4, #WRAPS
    ldr r0, =SYST_CSR
    ldr r1, =0x00FFFFFF
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    @ ENABLE and TICKINT, counting the processor clock.
    movs r1, #7
    str r1, [r0]
sleep:
    wfi
    cmp r4, #0
    bne sleep
    sys_write0 done
    sys_exit exit_block

    .thumb_func
systick:
    subs r4, #1
    bx lr
    .ltorg

    .section .rodata
done:
    .asciz "slept through eight SysTick wraps\n"
    .align 2
exit_block:
    .word ADP_STOPPED_APPLICATION_EXIT, 7
