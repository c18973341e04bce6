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

    .equ SYST_CSR, 0xE000E010
    .equ WRAPS, 8
    .equ SYS_WRITE0, 0x04
    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026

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
    movs r0, #SYS_WRITE0
    ldr r1, =done
    bkpt 0xab
    movs r0, #SYS_EXIT_EXTENDED
    ldr r1, =exit_block
    bkpt 0xab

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
