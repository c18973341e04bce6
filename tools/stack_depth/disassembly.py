"""The image's code as arm-none-eabi-objdump disassembles it: per function its
instructions, each split into mnemonic, condition and operands."""

import itertools
import re
import subprocess
from dataclasses import dataclass

CONDITIONS = ("eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al")

# IT with up to three more instructions, each then (t) or else (e).
IT_MNEMONICS = ["it" + "".join(rest) for n in range(4) for rest in itertools.product("te", repeat=n)]

# Every Thumb/Thumb-2 mnemonic the analysis gives a meaning to; the longest
# match wins, so "ldrb" is not read as "ldr" with condition "b".
MNEMONICS = sorted(IT_MNEMONICS + """
adc add addw adr and asr b bfc bfi bic bkpt bl blx bx cbnz cbz clrex clz cmn cmp cpsid cpsie
dmb dsb eor isb
ldm ldmdb ldmia ldr ldrb ldrd ldrex ldrexb ldrexh ldrh ldrsb ldrsh lsl lsr mla mls mov movt movw
mrs msr mul mvn neg nop orn orr pld pop push rbit rev rev16 revsh ror rrx rsb sbc sbfx sdiv sev
smlal smull ssat stm stmdb stmia str strb strd strex strexb strexh strh sub subw svc sxtb sxth
tbb tbh teq tst ubfx udf udiv umlal umull usat uxtb uxth wfe wfi yield
""".split(), key=len, reverse=True)

REGISTER_NAMES = {f"r{i}": i for i in range(13)}
REGISTER_NAMES.update(sb=9, sl=10, fp=11, ip=12, sp=13, lr=14, pc=15)
SP, LR, PC = 13, 14, 15


class DisassemblyError(Exception):
    pass


@dataclass
class Instruction:
    addr: int
    size: int
    op: str  # base mnemonic
    cond: str | None  # condition inside an IT block or of a branch
    sets_flags: bool
    operands: list  # parsed operands, see parse_operands
    text: str  # as objdump printed it, for messages


@dataclass(frozen=True)
class Mem:
    base: int
    offset: int | None  # immediate offset; None with an index register
    index: int | None
    writeback: bool  # pre-indexed "[rn, #imm]!"


def split_mnemonic(word):
    word = word.split(".")[0]
    if word[0] == "b" and word[1:] in CONDITIONS:
        return "b", word[1:], False
    for base in MNEMONICS:
        if not word.startswith(base):
            continue
        rest = word[len(base):]
        flags = rest.startswith("s") and rest[1:] in CONDITIONS + ("",)
        if flags:
            rest = rest[1:]
        if rest == "" or rest in CONDITIONS:
            return base, rest or None, flags
    raise DisassemblyError(f"unknown mnemonic {word!r}")


def split_top_level(text, opening="[{", closing="]}"):
    """Splits at the commas that no bracket encloses."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in opening:
            depth += 1
        elif ch in closing:
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def _register(token):
    return REGISTER_NAMES.get(token.strip())


def _immediate(token):
    token = token.strip()
    if token.startswith("#"):
        return int(token[1:], 0)
    return None


def parse_operands(text):
    """Registers as ints, immediates as ("#", value), memory as Mem, register
    lists as frozensets, branch targets as ("@", addr), a base register with
    writeback as ("wb", reg), shifts as ("shift", text)."""
    result = []
    for part in split_top_level(text):
        if part.startswith("{"):
            result.append(frozenset(_register(r) for r in part.strip("{}").split(",")))
        elif part.startswith("["):
            writeback = part.endswith("!")
            inner = split_top_level(part.rstrip("!").strip("[]"))
            base = _register(inner[0])
            offset, index = 0, None
            if len(inner) > 1:
                imm = _immediate(inner[1])
                if imm is not None:
                    offset = imm
                else:
                    index, offset = _register(inner[1]), None
            result.append(Mem(base, offset, index, writeback))
        elif _register(part) is not None:
            result.append(_register(part))
        elif part.endswith("!") and _register(part[:-1]) is not None:
            result.append(("wb", _register(part[:-1])))
        elif part.startswith("#"):
            result.append(("#", _immediate(part)))
        elif re.match(r"^[0-9a-f]+ <", part) or re.match(r"^[0-9a-f]+$", part):
            result.append(("@", int(part.split()[0], 16)))
        else:
            result.append(("shift", part))
    return result


_FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
_LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{4} ?)+)\s*\t([^\t]+)(?:\t([^@]*))?")


def disassemble(elf_path, functions):
    """{function addr: [Instruction, ...]} for the given functions (addr -> Function)."""
    text = subprocess.run(["arm-none-eabi-objdump", "-d", elf_path],
                          check=True, capture_output=True, text=True).stdout
    code = {}
    current = None
    for line in text.splitlines():
        m = _FUNCTION.match(line)
        if m:
            addr = int(m.group(1), 16)
            current = code.setdefault(addr, []) if addr in functions else None
            continue
        m = _LINE.match(line)
        if m is None or current is None:
            continue
        mnemonic = m.group(3).strip()
        if mnemonic.startswith("."):
            continue  # literal pool data, read from the image instead
        size = 2 * len(m.group(2).split())
        try:
            op, cond, flags = split_mnemonic(mnemonic)
            operands = parse_operands((m.group(4) or "").strip())
        except (DisassemblyError, ValueError) as error:
            raise DisassemblyError(f"{line.strip()}: {error}") from error
        current.append(Instruction(int(m.group(1), 16), size, op, cond, flags, operands, line.strip()))
    return code
