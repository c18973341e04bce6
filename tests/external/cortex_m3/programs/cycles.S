@ Instruction mixes timed with DWT_CYCCNT (r0 = its address): each function
@ reads CYCCNT, runs its mix unrolled, reads CYCCNT again and returns the
@ difference. Every mix exists twice, in flash (.text) and in SRAM
@ (.ramcode, copied there at start-up); cycles.c subtracts the empty mix.
@ r0 and r1 (the counter and the first reading) are not touched by a mix.
	.syntax unified
	.cpu cortex-m3
	.thumb

	.pushsection .rodata.cycle_table, "a"
	.balign 4
	.global cycle_table
cycle_table:
	.popsection

.macro setup
	movw r4, #:lower16:cycle_data
	movt r4, #:upper16:cycle_data
.endm

.macro body_empty
.endm
.macro body_alu16
	.rept 64
	adds r2, r2, #1
	.endr
.endm
.macro body_alu32
	.rept 64
	add.w r2, r2, #1
	.endr
.endm
.macro body_ldr_pipelined
	.rept 32
	ldr r2, [r4]
	.endr
.endm
.macro body_ldr_alu
	.rept 32
	ldr r2, [r4]
	adds r3, r3, #1
	.endr
.endm
.macro body_ldr_address_dependent
	.rept 32
	adds r4, r4, #0
	ldr r2, [r4]
	.endr
.endm
.macro body_str_alu
	.rept 32
	str r2, [r4]
	adds r3, r3, #1
	.endr
.endm
.macro body_str_str
	.rept 32
	str r2, [r4]
	.endr
.endm
.macro body_ldm4
	.rept 16
	ldmia r4, {r2, r3, r5, r6}
	.endr
.endm
.macro body_stm4
	.rept 16
	stmia r4, {r2, r3, r5, r6}
	.endr
.endm
.macro body_branch_taken
	.rept 32
	b 1f
	nop
1:
	.endr
.endm
.macro body_branch_not_taken
	cmp r0, r0
	.rept 64
	bne 2f
	.endr
2:
.endm
.macro body_mul
	.rept 64
	muls r2, r3, r2
	.endr
.endm
.macro body_mla
	.rept 32
	mla r2, r3, r2, r5
	.endr
.endm
.macro body_umull_small
	movs r5, #3
	movs r6, #5
	.rept 32
	umull r2, r3, r5, r6
	.endr
.endm
.macro body_udiv_small
	movs r5, #100
	movs r6, #7
	.rept 16
	udiv r2, r5, r6
	.endr
.endm
.macro body_udiv_large
	mov r5, #0xFFFFFFFF
	movs r6, #1
	.rept 16
	udiv r2, r5, r6
	.endr
.endm
.macro body_literal
	.rept 32
	ldr r2, =0x12345678
	.endr
.endm
.macro body_literal_alu
	.rept 32
	ldr r2, =0x12345678
	adds r3, r3, #1
	.endr
.endm

@ The setup of the udiv and umull mixes sits inside the timed part: the empty
@ mix does not have it, so those figures include two single-cycle moves.
.macro function name, where
	.balign 8
	.thumb_func
cycles_\name\()_\where:
	push {r4-r7, lr}
	setup
	ldr r1, [r0]
	body_\name
	ldr r3, [r0]
	subs r0, r3, r1
	pop {r4-r7, pc}
	.ltorg
.endm

.macro mix name
	.text
	function \name, flash
	.section .ramcode, "ax"
	function \name, sram
	.pushsection .rodata.cycle_names, "a"
cycle_name_\name: .asciz "\name"
	.popsection
	.pushsection .rodata.cycle_table, "a"
	.word cycle_name_\name, cycles_\name\()_flash, cycles_\name\()_sram
	.popsection
.endm

	mix empty
	mix alu16
	mix alu32
	mix ldr_pipelined
	mix ldr_alu
	mix ldr_address_dependent
	mix str_alu
	mix str_str
	mix ldm4
	mix stm4
	mix branch_taken
	mix branch_not_taken
	mix mul
	mix mla
	mix umull_small
	mix udiv_small
	mix udiv_large
	mix literal
	mix literal_alu

	.pushsection .rodata.cycle_table, "a"
	.global cycle_table_end
cycle_table_end:
	.popsection

@ Tail-chaining: PendSV and SysTick go pending together under PRIMASK; PendSV
@ (the lower number at the same priority) runs first and reads CYCCNT as its
@ last instruction before its return, SysTick's handler reads it as its first
@ and leaves the difference in cycle_data[0]. Both handlers exist in flash
@ (the vector table's) and in SRAM (reached through a table cycles.c puts in
@ SRAM with VTOR). r0 and r1 reach the handlers unchanged: entry keeps them.
.macro tail_chain_handlers where
	.balign 8
	.thumb_func
	.global tail_chain_first_\where
tail_chain_first_\where:
	ldr r2, [r0]
	bx lr
	.balign 8
	.thumb_func
	.global tail_chain_second_\where
tail_chain_second_\where:
	ldr r3, [r0]
	subs r3, r3, r2
	str r3, [r1]
	bx lr
.endm

	.text
	tail_chain_handlers flash
	.global PendSV_Handler, SysTick_Handler
	.thumb_set PendSV_Handler, tail_chain_first_flash
	.thumb_set SysTick_Handler, tail_chain_second_flash
	.section .ramcode, "ax"
	tail_chain_handlers sram

@ uint32_t cycles_tail_chain(volatile uint32_t* cyccnt): the cycles from the
@ first handler's CYCCNT read to the second handler's.
	.text
	.balign 8
	.thumb_func
	.global cycles_tail_chain
cycles_tail_chain:
	movw r1, #:lower16:cycle_data
	movt r1, #:upper16:cycle_data
	ldr r2, =0xE000ED04
	mov r3, #0x14000000
	cpsid i
	str r3, [r2]
	dsb
	cpsie i
	isb
	ldr r0, [r1]
	bx lr
	.ltorg
