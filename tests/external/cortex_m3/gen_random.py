#!/usr/bin/env python3
"""Writes a program of random straight-line Cortex-M3 instruction blocks.

Each block sets r0-r12, SP and the APSR flags (with Q) to seeded values, runs
LENGTH random instructions, and hands r0-r12 and APSR to random.c, which prints
them with a hash of the scratch buffer the block's loads and stores used.

Register roles: r7 points into the 1 KB scratch buffer and SP does too; the
generator tracks both exactly (writeback, LDM/STM, PUSH/POP) and keeps every
access inside the buffer. r6 is the index register: it is written only by an
AND that masks a random register right before a register-offset access, so
the addresses depend on computed data but stay in range. Every other
register is a random destination.

Only forms the architecture defines for ARMv7-M are generated; the build
assembles with -mcpu=cortex-m3 --fatal-warnings and the harness rejects any
instruction objdump marks unpredictable.

  gen_random.py --seed N [--blocks B] [--length L] -o OUT.S
"""

import argparse
import random
import sys

SCRATCH_SIZE = 1024
BASE_RANGE = (256, 768)  # where r7 and SP may point
DEST = ["r0", "r1", "r2", "r3", "r4", "r5", "r8", "r9", "r10", "r11", "r12"]
LOW_DEST = ["r0", "r1", "r2", "r3", "r4", "r5"]
SOURCE = DEST + ["r6", "r7"]
LOW_SOURCE = LOW_DEST + ["r6", "r7"]
CONDITIONS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"]
INVERSE = {"eq": "ne", "ne": "eq", "cs": "cc", "cc": "cs", "mi": "pl", "pl": "mi", "vs": "vc", "vc": "vs",
           "hi": "ls", "ls": "hi", "ge": "lt", "lt": "ge", "gt": "le", "le": "gt"}
LITERAL_SPAN = 48  # instructions between two places for literal words
INTERESTING = [0, 1, 2, 31, 32, 33, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
               0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE]


class Block:
    """One block's generator state: where r7 and SP point, the monitor."""

    def __init__(self, rng, index):
        self.rng = rng
        self.index = index
        self.base = rng.randrange(BASE_RANGE[0] + 64, BASE_RANGE[1] - 64, 4)  # r7 offset in scratch
        self.sp = 512  # SP offset in scratch
        self.lines = []
        self.literals = []  # (label, word) not yet placed
        self.literals_placed = 0

    # --- operands
    def pick(self, choices):
        return self.rng.choice(choices)

    def value(self):
        r = self.rng.random()
        if r < 0.3:
            return self.pick(INTERESTING)
        if r < 0.45:
            return self.rng.randrange(0, 64)
        return self.rng.getrandbits(32)

    def modified_immediate(self):
        xy = self.rng.randrange(1, 256)
        kind = self.rng.randrange(5)
        if kind == 0:
            return self.rng.randrange(0, 256)
        if kind == 1:
            return xy << 16 | xy
        if kind == 2:
            return xy << 24 | xy << 8
        if kind == 3:
            return xy * 0x01010101
        rotation = self.rng.randrange(8, 32)
        unrotated = 0x80 | self.rng.randrange(0, 128)
        return ((unrotated >> rotation) | (unrotated << (32 - rotation))) & 0xFFFFFFFF

    def shift(self):
        kind = self.rng.randrange(6)
        if kind == 0:
            return ""
        if kind == 1:
            return f", lsl #{self.rng.randrange(1, 32)}"
        if kind == 2:
            return f", lsr #{self.rng.randrange(1, 33)}"
        if kind == 3:
            return f", asr #{self.rng.randrange(1, 33)}"
        if kind == 4:
            return f", ror #{self.rng.randrange(1, 32)}"
        return ", rrx"

    def emit(self, text):
        self.lines.append("\t" + text)

    # --- data processing
    def dp16(self, cond=""):
        """16-bit data processing; inside IT (cond set) it does not set flags."""
        rng, s = self.rng, "" if cond else "s"
        d, m, n = self.pick(LOW_DEST), self.pick(LOW_SOURCE), self.pick(LOW_SOURCE)
        kind = rng.randrange(7)
        if kind == 0:
            op = self.pick(["lsl", "lsr", "asr"])
            amount = rng.randrange(1, 32) if op == "lsl" else rng.randrange(1, 33)
            return f"{op}{s}{cond} {d}, {m}, #{amount}"
        if kind == 1:
            return f"{self.pick(['add', 'sub'])}{s}{cond} {d}, {n}, {m}"
        if kind == 2:
            return f"{self.pick(['add', 'sub'])}{s}{cond} {d}, {n}, #{rng.randrange(8)}"
        if kind == 3:
            op = self.pick(["mov", "add", "sub"] + ([] if cond else ["cmp"]))
            if op == "cmp":
                return f"cmp {n}, #{rng.randrange(256)}"
            if op == "mov":
                return f"mov{s}{cond} {d}, #{rng.randrange(256)}"
            return f"{op}{s}{cond} {d}, #{rng.randrange(256)}"
        if kind == 4:
            op = self.pick(["and", "eor", "lsl", "lsr", "asr", "adc", "sbc", "ror", "orr", "bic", "mvn"])
            return f"{op}{s}{cond} {d}, {m}" if op == "mvn" else f"{op}{s}{cond} {d}, {d}, {m}"
        if kind == 5:
            op = self.pick(["tst", "cmp", "cmn", "rsb", "mul"])
            if op == "rsb":
                return f"rsb{s}{cond} {d}, {m}, #0"
            if op == "mul":
                return f"mul{s}{cond} {d}, {m}, {d}"
            return f"{op}{cond} {n}, {m}"
        # high-register forms: no flags (except CMP), any registers but SP and PC
        op = self.pick(["add", "mov", "cmp"])
        d, m = self.pick(DEST), self.pick(SOURCE)
        if op == "cmp":
            while d in LOW_SOURCE and m in LOW_SOURCE:
                d, m = self.pick(DEST), self.pick(SOURCE)
            return f"cmp{cond} {d}, {m}"
        return f"{op}{cond} {d}, {m}"

    def dp32(self, cond=""):
        rng = self.rng
        s = self.pick(["", "s"])
        d, n, m = self.pick(DEST), self.pick(SOURCE), self.pick(SOURCE)
        kind = rng.randrange(6)
        if kind == 0:
            op = self.pick(["and", "bic", "orr", "orn", "eor", "add", "adc", "sub", "sbc", "rsb"])
            return f"{op}{s}{cond}.w {d}, {n}, #{self.modified_immediate():#x}"
        if kind == 1:
            op = self.pick(["mov", "mvn", "tst", "teq", "cmp", "cmn"])
            if op in ("mov", "mvn"):
                return f"{op}{s}{cond}.w {d}, #{self.modified_immediate():#x}"
            return f"{op}{cond}.w {n}, #{self.modified_immediate():#x}"
        if kind == 2:
            op = self.pick(["and", "bic", "orr", "orn", "eor", "add", "adc", "sub", "sbc", "rsb"])
            return f"{op}{s}{cond}.w {d}, {n}, {m}{self.shift()}"
        if kind == 3:
            op = self.pick(["mvn", "tst", "teq", "cmp", "cmn"])
            if op == "mvn":
                return f"mvn{s}{cond}.w {d}, {m}{self.shift()}"
            return f"{op}{cond}.w {n}, {m}{self.shift()}"
        if kind == 4:
            op = self.pick(["lsl", "lsr", "asr", "ror", "rrx", "mov"])
            if op == "rrx":
                return f"rrx{s}{cond} {d}, {m}"
            if op == "mov":
                return f"mov{s}{cond}.w {d}, {m}"
            amount = rng.randrange(1, 33) if op in ("lsr", "asr") else rng.randrange(1, 32)
            if rng.random() < 0.5:
                return f"{op}{s}{cond}.w {d}, {m}, {n}"  # by register
            return f"{op}{s}{cond}.w {d}, {m}, #{amount}"
        op = self.pick(["addw", "subw", "movw", "movt"])
        if op in ("movw", "movt"):
            return f"{op}{cond} {d}, #{rng.randrange(65536):#x}"
        return f"{op}{cond} {d}, {n}, #{rng.randrange(4096):#x}"

    def multiply(self, cond=""):
        d, n, m, a = self.pick(DEST), self.pick(SOURCE), self.pick(SOURCE), self.pick(SOURCE)
        kind = self.rng.randrange(4)
        if kind == 0:
            return f"{self.pick(['mla', 'mls'])}{cond} {d}, {n}, {m}, {a}"
        if kind == 1:
            lo, hi = self.rng.sample(DEST, 2)
            return f"{self.pick(['smull', 'umull', 'smlal', 'umlal'])}{cond} {lo}, {hi}, {n}, {m}"
        if kind == 2:
            return f"{self.pick(['sdiv', 'udiv'])}{cond} {d}, {n}, {m}"
        return f"mul{cond}.w {d}, {n}, {m}"

    def saturate_bits(self, cond=""):
        rng = self.rng
        d, n = self.pick(DEST), self.pick(SOURCE)
        kind = rng.randrange(5)
        if kind == 0:
            signed = rng.random() < 0.5
            bits = rng.randrange(1, 33) if signed else rng.randrange(0, 32)
            shift = self.pick(["", f", lsl #{rng.randrange(1, 32)}", f", asr #{rng.randrange(1, 32)}"])
            return f"{'ssat' if signed else 'usat'}{cond} {d}, #{bits}, {n}{shift}"
        lsb = rng.randrange(32)
        width = rng.randrange(1, 33 - lsb)
        if kind == 1:
            return f"bfi{cond} {d}, {n}, #{lsb}, #{width}"
        if kind == 2:
            return f"bfc{cond} {d}, #{lsb}, #{width}"
        if kind == 3:
            return f"{self.pick(['sbfx', 'ubfx'])}{cond} {d}, {n}, #{lsb}, #{width}"
        op = self.pick(["sxtb", "sxth", "uxtb", "uxth", "rev", "rev16", "revsh", "rbit", "clz"])
        if op in ("rbit", "clz"):
            return f"{op}{cond} {d}, {n}"
        if rng.random() < 0.5:
            return f"{op}{cond} {self.pick(LOW_DEST)}, {self.pick(LOW_SOURCE)}"
        rotation = self.pick(["", ", ror #8", ", ror #16", ", ror #24"]) if op[1:3] == "xt" else ""
        return f"{op}{cond}.w {d}, {n}{rotation}"

    # --- memory: every access stays inside the scratch buffer
    def fits(self, offset, size):
        return 0 <= offset and offset + size <= SCRATCH_SIZE

    def single(self, cond=""):
        rng = self.rng
        size, op = self.pick([(4, "ldr"), (4, "str"), (1, "ldrb"), (1, "ldrsb"), (1, "strb"),
                              (2, "ldrh"), (2, "ldrsh"), (2, "strh")])
        load = op.startswith("ldr")
        rt = self.pick(DEST if load else SOURCE)
        kind = rng.randrange(7) if not cond else self.pick([0, 1, 3])
        if kind == 0 and rt in LOW_SOURCE and (load is False or rt in LOW_DEST) and op not in ("ldrsb", "ldrsh"):
            scale = {4: 4, 2: 2, 1: 1}[size]
            offset = rng.randrange(32) * scale
            return f"{op}{cond} {rt}, [r7, #{offset}]"
        if kind in (0, 1):  # imm12, any alignment (UNALIGN_TRP is clear)
            offset = rng.randrange(0, min(4096, SCRATCH_SIZE - size - self.base + 1))
            return f"{op}{cond}.w {rt}, [r7, #{offset}]"
        if kind == 2:  # negative imm8
            offset = rng.randrange(1, min(256, self.base + 1))
            return f"{op} {rt}, [r7, #-{offset}]"
        if kind == 3:  # register offset through r6 = masked data
            # Inside IT every mask moves before the block, so the last one
            # decides r6 for all: there, only LSL #0 with the widest mask.
            shift = 0 if cond else rng.randrange(4)
            mask = 0xFF >> shift
            index_source = self.pick(DEST)
            self.emit(f"and r6, {index_source}, #{mask:#x}")
            if not cond and shift == 0 and rt in LOW_SOURCE and (not load or rt in LOW_DEST):
                return f"{op} {rt}, [r7, r6]"
            return f"{op}{cond}.w {rt}, [r7, r6, lsl #{shift}]"
        if kind == 4:  # pre-index or post-index writeback, r7 kept in range
            if rt == "r7":
                rt = self.pick(DEST)
            offset = rng.randrange(-255, 256)
            if not (BASE_RANGE[0] <= self.base + offset <= BASE_RANGE[1]) or offset == 0:
                offset = -offset if offset else 4
            if not (BASE_RANGE[0] <= self.base + offset <= BASE_RANGE[1]):
                return self.dp32()
            if rng.random() < 0.5:
                self.base += offset
                return f"{op} {rt}, [r7, #{offset}]!"
            self.base += offset
            return f"{op} {rt}, [r7], #{offset}"
        if kind == 5:  # unprivileged forms (privileged here: ordinary accesses)
            offset = rng.randrange(0, 256)
            return f"{op}t {rt}, [r7, #{offset}]"
        # literal: a seeded word after the block, any size and sign
        if not load:
            return self.dp32()
        label = f".Llit{self.index}_{self.literals_placed + len(self.literals)}"
        self.literals.append((label, self.rng.getrandbits(32)))
        return f"{op}.w {rt}, {label}"

    def flush_literals(self):
        """Places the pending literal words here, behind a branch over them,
        so every literal load stays within reach however long the block."""
        if not self.literals:
            return
        self.emit("b 9f")
        self.emit(".balign 4")
        for label, word in self.literals:
            self.lines.append(f"{label}:\t.word {word:#010x}")
        self.lines.append("9:")
        self.literals_placed += len(self.literals)
        self.literals = []

    def sp_relative(self):
        rt = self.pick(LOW_SOURCE)
        limit = min(1020, SCRATCH_SIZE - 4 - self.sp)
        offset = self.rng.randrange(0, limit // 4 + 1) * 4
        if self.rng.random() < 0.5 and rt in LOW_DEST:
            return f"ldr {rt}, [sp, #{offset}]"
        return f"str {rt}, [sp, #{offset}]"

    def register_list(self, choices, minimum):
        count = self.rng.randrange(minimum, min(len(choices), 6) + 1)
        chosen = sorted(self.rng.sample(choices, count), key=lambda r: int(r[1:]))
        return chosen, "{" + ", ".join(chosen) + "}"

    def multiple(self):
        rng = self.rng
        if self.base % 4:
            return self.dp32()
        kind = rng.randrange(4)
        if kind == 0:  # 16-bit, always writeback
            regs, text = self.register_list(LOW_DEST if rng.random() < 0.5 else LOW_DEST + ["r6"], 1)
            load = "r6" not in regs and rng.random() < 0.5
            if self.base + 4 * len(regs) > BASE_RANGE[1]:
                return self.dp32()
            self.base += 4 * len(regs)
            return f"{'ldmia' if load else 'stmia'} r7!, {text}"
        if kind == 1:  # 32-bit IA/DB, with or without writeback
            load = rng.random() < 0.5
            regs, text = self.register_list(DEST if load else DEST + ["r6"], 2)
            down = rng.random() < 0.5
            writeback = rng.random() < 0.5
            span = 4 * len(regs)
            new_base = self.base - span if down else self.base + span
            if not (BASE_RANGE[0] <= new_base <= BASE_RANGE[1]):
                return self.dp32()
            if writeback:
                self.base = new_base
            mnemonic = ("ldm" if load else "stm") + ("db" if down else "ia") + ("" if down else ".w")
            return f"{mnemonic} r7{'!' if writeback else ''}, {text}"
        if kind == 2:  # PUSH / POP, SP tracked
            push = rng.random() < 0.5
            wide = rng.random() < 0.5
            choices = (DEST if wide else LOW_DEST) + (["r6", "r7"] if push else [])
            if push and not wide:
                choices = LOW_SOURCE
            regs, text = self.register_list(choices, 2 if wide else 1)
            if push and not wide and rng.random() < 0.3:
                text = text[:-1] + ", lr}"
                regs = regs + ["lr"]
            span = 4 * len(regs)
            new_sp = self.sp - span if push else self.sp + span
            if not (BASE_RANGE[0] <= new_sp <= BASE_RANGE[1]):
                return self.dp32()
            self.sp = new_sp
            return f"{'push' if push else 'pop'}{'.w' if wide else ''} {text}"
        # LDRD / STRD, word-aligned, with every index form
        rt, rt2 = rng.sample(DEST, 2)
        load = rng.random() < 0.5
        form = rng.randrange(3)
        offset = rng.randrange(-16, 17) * 4
        if not (BASE_RANGE[0] <= self.base + offset <= BASE_RANGE[1]):
            offset = -offset
        address = self.base + (0 if form == 2 else offset)
        if not self.fits(address, 8):
            return self.dp32()
        op = "ldrd" if load else "strd"
        if form == 0:
            return f"{op} {rt}, {rt2}, [r7, #{offset}]"
        self.base += offset
        if form == 1:
            return f"{op} {rt}, {rt2}, [r7, #{offset}]!"
        return f"{op} {rt}, {rt2}, [r7], #{offset}"

    def exclusive(self):
        """LDREX ... STREX to the same address and size, CLREX, or a lone STREX
        (monitor open only between a pair: nothing depends on address matching)."""
        rng = self.rng
        size = self.pick(["", "b", "h"])
        status = self.pick(DEST)
        value = self.pick([r for r in SOURCE if r != status and r != "r7"])
        loaded = self.pick([r for r in DEST if r != status])
        if size == "":
            offset = rng.randrange(0, 64) * 4
            address = f"[r7, #{offset}]" if self.base % 4 == 0 and self.fits(self.base + offset, 4) else None
        else:
            address = "[r7]" if size == "b" or self.base % 2 == 0 else None
        if address is None:
            return self.dp32()
        kind = rng.randrange(3)
        if kind == 2:
            return f"strex{size} {status}, {value}, {address}"
        self.emit(f"ldrex{size} {loaded}, {address}")
        for _ in range(rng.randrange(3)):
            self.emit(self.pick([self.dp16, self.dp32, self.saturate_bits])())
        if kind == 1:
            self.emit("clrex")
        value = self.pick([r for r in SOURCE if r != status and r != "r7"])
        return f"strex{size} {status}, {value}, {address}"

    def it_block(self):
        cond = self.pick(CONDITIONS)
        count = self.rng.randrange(1, 5)
        pattern = "".join(self.pick("te") for _ in range(count - 1))
        conditions = [cond] + [cond if p == "t" else INVERSE[cond] for p in pattern]
        body = []
        for c in conditions:
            make = self.pick([self.dp16, self.dp32, self.dp32, self.multiply, self.saturate_bits, self.single])
            before = len(self.lines)
            text = make(c)
            # An index mask a conditional access needs goes before the IT.
            body.append((self.lines[before:], text))
            del self.lines[before:]
        for pre, _ in body:
            self.lines.extend(pre)
        self.emit(f"it{pattern} {cond}")
        for _, text in body[:-1]:
            self.emit(text)
        return body[-1][1]

    def instruction(self):
        make = self.rng.choices(
            [self.dp16, self.dp32, self.multiply, self.saturate_bits, self.single, self.sp_relative,
             self.multiple, self.exclusive, self.it_block],
            weights=[16, 24, 8, 10, 16, 3, 8, 4, 11])[0]
        self.emit(make())


def write_block(out, index, rng, length):
    block = Block(rng, index)
    flags = rng.getrandbits(5) << 27
    registers = {r: block.value() for r in DEST}
    out.write(f"\t.balign 4\n\t.thumb_func\nrandom_block_{index}:\n")
    out.write("\tpush {r4-r11, lr}\n")
    out.write("\tmovw r1, #:lower16:random_saved\n\tmovt r1, #:upper16:random_saved\n")
    out.write("\tmov r2, sp\n\tstr r2, [r1]\n\tstr r0, [r1, #4]\n")
    out.write(f"\tldr r0, ={flags:#010x}\n\tmsr apsr_nzcvq, r0\n")
    out.write(f"\tldr r0, =random_scratch + {block.sp}\n\tmov sp, r0\n")
    out.write(f"\tldr r7, =random_scratch + {block.base}\n\tmovs r6, #0\n")
    for r in DEST:
        out.write(f"\tldr {r}, ={registers[r]:#010x}\n")
    out.write("\tb 1f\n\t.ltorg\n1:\n")
    for count in range(length):
        block.instruction()
        if count % LITERAL_SPAN == LITERAL_SPAN - 1:
            block.flush_literals()
    block.flush_literals()
    out.write("\n".join(block.lines) + "\n")
    out.write("\tmovw lr, #:lower16:random_saved\n\tmovt lr, #:upper16:random_saved\n")
    out.write("\tldr lr, [lr, #4]\n\tstmia lr!, {r0-r12}\n\tmrs r0, apsr\n\tstr r0, [lr]\n")
    out.write("\tmovw r1, #:lower16:random_saved\n\tmovt r1, #:upper16:random_saved\n")
    out.write("\tldr r1, [r1]\n\tmov sp, r1\n\tpop {r4-r11, pc}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--blocks", type=int, default=24)
    parser.add_argument("--length", type=int, default=40, help="instructions per block")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    if args.blocks < 1 or args.length < 1:
        print(f"gen_random: --blocks and --length must be at least 1 (got {args.blocks}, {args.length})",
              file=sys.stderr)
        return 2

    rng = random.Random(args.seed)
    with open(args.output, "w") as out:
        out.write(f"@ Generated by gen_random.py --seed {args.seed} --blocks {args.blocks} "
                  f"--length {args.length}\n")
        out.write("\t.syntax unified\n\t.cpu cortex-m3\n\t.thumb\n\t.text\n")
        for index in range(args.blocks):
            write_block(out, index, rng, args.length)
        out.write("\t.section .rodata\n\t.balign 4\n\t.global random_blocks, random_block_count\n")
        out.write(f"random_block_count:\t.word {args.blocks}\n")
        out.write("random_blocks:\n")
        for index in range(args.blocks):
            out.write(f"\t.word random_block_{index}\n")
        out.write("\t.global random_scratch_init\nrandom_scratch_init:\n")
        for _ in range(SCRATCH_SIZE // 4):
            out.write(f"\t.word {rng.getrandbits(32):#010x}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
