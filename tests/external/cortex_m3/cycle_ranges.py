"""Expected cycle counts of the mixes in programs/cycles.S, from the
Cortex-M3 timing tables (the TRM's section 3.3, Table 3-1, and its notes;
docs/hardware.md). Each figure is net of the empty mix. Where the tables give a
range, or mark a figure unconfirmed or an estimate, the range here is that
wide and the comment says so."""

# The two CYCCNT reads around a mix may pipeline with its first and last
# instruction (a load right after a load costs one cycle less): +-2.
SLACK = 2

# mix: (low, high at zero wait states, most extra with flash LATENCY 2 and
#       prefetch on, most extra when the code runs from SRAM, derivation)
MIXES = {
    "alu16": (64, 64, 4, 64,
              "64 x ADDS (16-bit), 1 cycle each. Flash LATENCY 2: four 16-bit instructions per 64-bit "
              "line take 4 cycles, a line read takes 3, so the prefetch buffer hides the wait states "
              "but for the first line. SRAM fetch over the System bus: 'possibly slower' is unconfirmed, "
              "up to one stall per instruction allowed."),
    "alu32": (64, 64, 34, 64,
              "64 x ADD.W, 1 each. LATENCY 2: two 32-bit instructions per line are used in 2 cycles but a "
              "line takes 3: about 1 stall per line, 32 lines (an estimate in the tables)."),
    "ldr_pipelined": (32, 33, 4, 32,
                      "32 x LDR back to back: 2 for the first, 1 for each one after (LDR;LDR pipelining), "
                      "the first may pipeline after the CYCCNT read. SRAM: code and data share the bus, "
                      "contention unconfirmed."),
    "ldr_alu": (96, 96, 4, 64, "32 x (LDR 2 + ADDS 1): a load followed by an ALU op does not pipeline."),
    "ldr_address_dependent": (128, 128, 4, 64,
                              "32 x (ADDS r4 1 + LDR [r4] 2 + 1 stall): the address uses the result of the "
                              "directly preceding ALU instruction, which is not forwarded."),
    "str_alu": (64, 96, 4, 64,
                "32 x (STR + ADDS 1): STR [Ry,#imm] followed by a non-memory instruction is effectively 1 "
                "(write buffer), 2 when stalled; the tables leave which applies open."),
    "str_str": (32, 64, 4, 32,
                "32 x STR [Ry,#imm] back to back. The timing notes allow both a store of one cycle, "
                "its data going out while the next instruction runs, and a store that pipelines only "
                "after a load, about 2 cycles when stalled: 1 to 2 each."),
    "ldm4": (80, 80, 4, 16, "16 x LDMIA of 4 registers: 1 + N = 5 each."),
    "stm4": (80, 80, 4, 16, "16 x STMIA of 4 registers: 1 + N = 5 each."),
    "branch_taken": (64, 128, 64, 64,
                     "32 x taken B: 1 + P with the refill P = 1..3. LATENCY 2: a target outside the "
                     "prefetch buffer pays the wait states (+2, unconfirmed)."),
    "branch_not_taken": (65, 65, 4, 64, "CMP 1 + 64 x BNE not taken, 1 each."),
    "mul": (64, 64, 4, 64, "64 x MULS, 1 each."),
    "mla": (64, 64, 4, 32, "32 x MLA, 2 each."),
    "umull_small": (98, 162, 4, 32,
                    "two MOVS 1 + 32 x UMULL of 3 x 5: 3..5 each (early termination for small operands)."),
    "udiv_small": (34, 194, 4, 32,
                   "two MOVS + 16 x UDIV 100 / 7: 2..12 each, early termination by operand size."),
    "udiv_large": (34, 194, 4, 32, "MOV.W + MOVS + 16 x UDIV 0xFFFFFFFF / 1: 2..12 each."),
    "literal": (32, 96, 64, 32,
                "32 x LDR literal: 2, pipelined after the previous load (-1), may add 1 for contention "
                "with the instruction fetch. LATENCY 2: each literal read from flash pays the wait states "
                "(about +2, an estimate)."),
    "literal_alu": (96, 128, 68, 32, "32 x (LDR literal 2..3 + ADDS 1); flash as for 'literal'."),
}

CONFIGS = ("flash-ws0", "flash-ws2", "sram")


def _range(config, low, high, flash_extra, sram_extra):
    extra = {"flash-ws0": 0, "flash-ws2": flash_extra, "sram": sram_extra}[config]
    return low - SLACK, high + extra + SLACK


RANGES = {(config, mix): _range(config, *figures[:4]) for config in CONFIGS for mix, figures in MIXES.items()}
DERIVATIONS = {mix: figures[4] for mix, figures in MIXES.items()}

# From the last instruction of one handler to the first of the next one
# tail-chained after it: not net of the empty mix, and without the slack of
# the mixes, since nothing pipelines across an exception return.
TAIL_CHAIN = {"flash-ws0": (10, 10), "flash-ws2": (10, 14), "sram": (10, 10)}
RANGES.update({(config, "tail_chain"): limits for config, limits in TAIL_CHAIN.items()})
DERIVATIONS["tail_chain"] = (
    "the first handler's CYCCNT read 3 (LDR 2, one more for the PPB access) + BX LR 1 + the tail-chain 6, "
    "which includes the vector read and the new handler's fetch: no branch refill on top. LATENCY 2: the "
    "vector read from flash and the handler's first fetch can each add up to 2 (an estimate).")

# The divide terminates early: a 4-bit quotient costs fewer cycles than a 32-bit one.
FASTER_THAN = [("udiv_small", "udiv_large")]


def check(lines):
    """Failures (one line each) of the program's "cycles CONFIG MIX N" output."""
    measured = {}
    for line in lines:
        parts = line.split()
        if len(parts) == 4 and parts[0] == "cycles":
            measured[(parts[1], parts[2])] = int(parts[3])
    failures = []
    for key, (low, high) in RANGES.items():
        if key not in measured:
            failures.append(f"{key[0]} {key[1]}: not measured")
        elif not low <= measured[key] <= high:
            failures.append(f"{key[0]} {key[1]}: {measured[key]} cycles, expected {low}..{high} "
                            f"({DERIVATIONS[key[1]]})")
    for config in CONFIGS:
        for fast, slow in FASTER_THAN:
            if (config, fast) in measured and (config, slow) in measured and \
                    measured[(config, fast)] >= measured[(config, slow)]:
                failures.append(f"{config}: {fast} ({measured[(config, fast)]}) not faster than "
                                f"{slow} ({measured[(config, slow)]})")
    return failures
