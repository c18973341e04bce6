@ A program whose branches have known outcomes, for the coverage tracefile:
@ every line below is one instruction; the comments say how each one runs.
        .syntax unified
        .thumb
        .section .vectors, "a"
        .word   0x20005000
        .word   reset

        .text
        .global reset
        .type   reset, %function
        .thumb_func
reset:
        movs    r0, #3
loop:
        subs    r0, #1
        bne     loop            @ taken twice, falls through once
        cmp     r0, #0
        beq     skip            @ always taken
        movs    r1, #1          @ never runs
skip:
        cbz     r0, done        @ always taken
        nop                     @ never runs
done:
        ldr     r1, =0x20026
        movs    r0, #0x18
        bkpt    0xab            @ SYS_EXIT, application exit
        .size   reset, . - reset

        .global unused
        .type   unused, %function
        .thumb_func
unused:
        cmp     r0, #1          @ never runs
        bgt     unused          @ never runs: both outcomes '-'
        bx      lr
        .size   unused, . - unused
        .ltorg
