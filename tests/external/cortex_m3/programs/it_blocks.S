@ IT blocks of every shape under every condition, a block whose second
@ instruction changes the flags the rest of the block sees, and the
@ conditional branches (T1 and T3) under every condition. Each case is a
@ function of the flags (r0 = NZCV << 28) returning the bits of the
@ instructions that executed; bit 4 is the unconditional one after the block.
	.syntax unified
	.cpu cortex-m3
	.thumb

	.pushsection .rodata.it_table, "a"
	.balign 4
	.global it_table
it_table:
	.popsection

@ Records one case in the table: its function and its name.
.macro entry name
	.pushsection .rodata.it_names, "a"
\name\()_name: .asciz "\name"
	.popsection
	.pushsection .rodata.it_table, "a"
	.word \name, \name\()_name
	.popsection
.endm

.macro prologue name
	entry \name
	.text
	.balign 2
	.thumb_func
\name:
	movs r1, #0
	movs r3, #0
	msr apsr_nzcvq, r0
.endm

.macro epilogue
	orr r1, r1, #0x10
	mov r0, r1
	bx lr
.endm

@ Mixed encodings: 32-bit ORR, 16-bit ADD (no flags inside IT), 32-bit ADD, 32-bit ORR.
.macro block mnemonic, c1, c2, c3, c4
	\mnemonic \c1
	orr\c1 r1, r1, #1
	.ifnb \c2
	add\c2 r1, #2
	.endif
	.ifnb \c3
	add\c3\().w r1, r1, #4
	.endif
	.ifnb \c4
	orr\c4 r1, r1, #8
	.endif
.endm

.macro shape name, mnemonic, c1, c2, c3, c4
	prologue \name
	block \mnemonic, \c1, \c2, \c3, \c4
	epilogue
.endm

.macro all_shapes c, i
	shape it_\c\()_t,    it,    \c
	shape it_\c\()_tt,   itt,   \c, \c
	shape it_\c\()_te,   ite,   \c, \i
	shape it_\c\()_ttt,  ittt,  \c, \c, \c
	shape it_\c\()_tte,  itte,  \c, \c, \i
	shape it_\c\()_tet,  itet,  \c, \i, \c
	shape it_\c\()_tee,  itee,  \c, \i, \i
	shape it_\c\()_tttt, itttt, \c, \c, \c, \c
	shape it_\c\()_ttte, ittte, \c, \c, \c, \i
	shape it_\c\()_ttet, ittet, \c, \c, \i, \c
	shape it_\c\()_ttee, ittee, \c, \c, \i, \i
	shape it_\c\()_tett, itett, \c, \i, \c, \c
	shape it_\c\()_tete, itete, \c, \i, \c, \i
	shape it_\c\()_teet, iteet, \c, \i, \i, \c
	shape it_\c\()_teee, iteee, \c, \i, \i, \i
	@ The second instruction compares 0 with 1 (N set, Z, C, V clear) when it runs.
	prologue it_\c\()_cmp_inside
	itete \c
	orr\c r1, r1, #1
	cmp\i r3, #1
	add\c\().w r1, r1, #4
	orr\i r1, r1, #8
	epilogue
	@ Conditional branches: T1 (16-bit) and T3 (32-bit), taken skips the bit.
	prologue branch_\c
	b\c 1f
	orr r1, r1, #1
1:	b\c\().w 2f
	orr r1, r1, #2
2:	epilogue
.endm

	all_shapes eq, ne
	all_shapes ne, eq
	all_shapes cs, cc
	all_shapes cc, cs
	all_shapes mi, pl
	all_shapes pl, mi
	all_shapes vs, vc
	all_shapes vc, vs
	all_shapes hi, ls
	all_shapes ls, hi
	all_shapes ge, lt
	all_shapes lt, ge
	all_shapes gt, le
	all_shapes le, gt
	@ IT AL with its single instruction, which the assembler does not accept
	@ written out: 16-bit MOVS r1, #1 there is MOV, no flags, so the EQ
	@ after it still sees the caller's Z.
	prologue it_al_t
	.inst.n 0xbfe8		@ it al
	.inst.n 0x2101		@ mov r1, #1
	it eq
	orreq r1, r1, #2
	epilogue

	.pushsection .rodata.it_table, "a"
	.global it_table_end
it_table_end:
	.popsection
