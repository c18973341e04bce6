"""The abstract values of the pointer-flow analysis and the instruction classes
it treats alike; the analysis (pointer_flow) and the instruction semantics
(semantics) both build on them."""

from disassembly import IT_MNEMONICS

TOP = ("T",)  # something the analysis does not know
RET = ("r",)  # the return address the function was entered with
EMPTY = frozenset()
UNKNOWN = frozenset([TOP])

PLAIN_OPS = set(IT_MNEMONICS) | {"nop", "dmb", "dsb", "isb", "wfi", "wfe", "sev", "yield", "cpsid",
                                  "cpsie", "pld", "clrex", "bkpt", "svc", "msr", "cmp", "cmn", "tst", "teq"}
TWO_RESULT_OPS = {"umull", "smull", "umlal", "smlal"}
LOAD_OPS = {"ldr": 4, "ldrb": 1, "ldrh": 2, "ldrsb": 1, "ldrsh": 2, "ldrex": 4, "ldrexb": 1, "ldrexh": 2}
STORE_OPS = {"str": 4, "strb": 1, "strh": 2}
EXCLUSIVE_STORES = {"strex": 4, "strexb": 1, "strexh": 2}


def fn(addr):
    return ("f", addr)


def stack(off):
    return ("s", off)


def const(value):
    return ("k", value & 0xFFFFFFFF)


def pointers(value):
    """The atoms of a value that can lead to code or data."""
    return frozenset(a for a in value if a[0] in "fas")
