"""What each Thumb-2 instruction does to the pointer-flow state: step() returns
the successors of an instruction with the state on entry to each."""

from disassembly import LR, PC, SP, Mem
from values import (EXCLUSIVE_STORES, LOAD_OPS, PLAIN_OPS, RET, STORE_OPS, TOP, TWO_RESULT_OPS,
                          UNKNOWN, const, fn, pointers, stack)


def step(flow, insn, state, fallthrough, insns):
    if insn.op.startswith("it"):
        return _it_block(flow, insn, state, insns)
    if insn.cond and insn.op != "b":
        flow._fail("a conditional instruction outside an IT block")
    return _execute(flow, insn, state, fallthrough, insns)


def _it_block(flow, insn, state, insns):
    """Runs the block behind an IT instruction twice: once with its condition
    true (the "t" instructions execute), once false (the "e" ones do)."""
    pattern = insn.op[1:]  # "t", "te", "tee", ...
    first = flow.index[flow.current][insn.addr] + 1
    block = insns[first:first + len(pattern)]
    if len(block) != len(pattern):
        flow._fail("an IT block runs off the end of the function")
    after = insns[first + len(pattern)].addr if first + len(pattern) < len(insns) else None
    successors = []
    for condition in (True, False):
        path = state.copy()
        for role, member in zip(pattern, block):
            if (role == "t") != condition:
                continue
            nxt = flow.index[flow.current][member.addr] + 1
            member_next = insns[nxt].addr if nxt < len(insns) else None
            outputs = _execute(flow, member, path, member_next, insns)
            path = None
            for successor, out in outputs:
                if successor == member_next and member is not block[-1]:
                    path = out
                else:
                    successors.append((successor, out))
            if path is None:
                break
        else:
            if after is None:
                flow._fail("execution runs off the end of the function")
            successors.append((after, path))
    return successors


def _execute(flow, insn, state, fallthrough, insns):
    op = insn.op
    if op == "udf":
        return []  # a trap: the UsageFault handler runs instead (counted with the interrupts)
    if op in PLAIN_OPS:
        return _next(flow, fallthrough, state)
    if op in ("b", "cbz", "cbnz", "bl", "blx", "bx", "tbb", "tbh"):
        return _branch(flow, insn, state, fallthrough, insns)
    if op in LOAD_OPS or op in ("ldrd", "ldm", "ldmia", "ldmdb", "pop"):
        return _load(flow, insn, state, fallthrough, insns)
    if op in STORE_OPS or op in EXCLUSIVE_STORES or op in ("strd", "stm", "stmia", "stmdb", "push"):
        _store(flow, insn, state)
        return _next(flow, fallthrough, state)
    _data(flow, insn, state)
    return _next(flow, fallthrough, state)


def _next(flow, fallthrough, state):
    if fallthrough is None:
        flow._fail("execution runs off the end of the function")
    return [(fallthrough, state)]


def _get(insn, state, reg):
    if reg == SP:
        return frozenset([stack(state.sp)])
    if reg == PC:
        return frozenset([const(insn.addr + 4)])
    return state.regs[reg]


def _set(flow, state, reg, value):
    if reg == SP:
        atoms = list(value)
        if len(atoms) != 1 or atoms[0][0] != "s" or atoms[0][1] is None:
            flow._fail("the stack pointer is set to a value the analysis cannot follow")
        state.sp = atoms[0][1]
    elif reg == PC:
        flow._fail("unexpected write to pc")
    else:
        state.regs[reg] = value


def _registers(operands):
    return [o for o in operands if isinstance(o, int)]


def _immediate(operands):
    return next((o[1] for o in operands if isinstance(o, tuple) and o[0] == "#"), None)


def _shifted(operands):
    return any(isinstance(o, tuple) and o[0] == "shift" for o in operands)


def _literal_base(insn):
    return (insn.addr + 4) & ~3


# --- data processing --------------------------------------------------------

def _data(flow, insn, state):
    op, operands = insn.op, insn.operands
    regs = _registers(operands)
    imm = _immediate(operands)
    if op == "mov":
        value = frozenset([const(imm)]) if imm is not None else _get(insn, state, regs[1])
        if _shifted(operands):
            value = flow.opaque(value)
        if regs[0] == PC:
            flow._fail("computed jump through mov pc")
        _set(flow, state, regs[0], value)
    elif op == "movw":
        _set(flow, state, regs[0], frozenset([const(imm)]))
    elif op == "movt":
        old = state.regs[regs[0]]
        if all(a[0] == "k" for a in old) and old:
            _set(flow, state, regs[0], frozenset(flow.classify((a[1] & 0xFFFF) | (imm << 16)) for a in old))
        else:
            _set(flow, state, regs[0], flow.opaque(old))
    elif op == "adr":
        target = next(o[1] for o in operands if isinstance(o, tuple) and o[0] == "@")
        _set(flow, state, regs[0], frozenset([flow.classify(target)]))
    elif op in ("add", "addw", "sub", "subw"):
        _add_sub(flow, insn, state, regs, imm)
    elif op in TWO_RESULT_OPS:
        sources = [_get(insn, state, r) for r in regs]
        result = flow.opaque(*sources)
        _set(flow, state, regs[0], result)
        _set(flow, state, regs[1], result)
    else:
        if not regs:
            flow._fail(f"no destination register for {op}")
        sources = [_get(insn, state, r) for r in (regs if op in ("bfi", "bfc") else regs[1:] or regs)]
        _set(flow, state, regs[0], flow.opaque(*sources))


def _add_sub(flow, insn, state, regs, imm):
    sign = -1 if insn.op.startswith("sub") else 1
    dest = regs[0]
    if imm is not None:
        source = regs[1] if len(regs) > 1 else dest
        base = frozenset([const(_literal_base(insn))]) if source == PC else _get(insn, state, source)
        _set(flow, state, dest, flow.offset(base, sign * imm))
        return
    left = _get(insn, state, regs[1] if len(regs) > 2 else dest)
    right = _get(insn, state, regs[-1])
    if _shifted(insn.operands):
        right = flow.offset(right, None)
    if dest == SP:
        flow._fail("the stack pointer is moved by a register")
    # A pointer plus an integer stays in its object at an unknown offset; the
    # difference of two pointers is an integer.
    if sign > 0:
        result = set(pointers(flow.offset(left, None)) | pointers(flow.offset(right, None)))
    elif pointers(right):
        result = set()
    else:
        result = set(pointers(flow.offset(left, None)))
    result.add(TOP)
    _set(flow, state, dest, flow.normalise(result))


# --- memory -----------------------------------------------------------------

def _address(flow, insn, state, mem):
    """(base value, offset or None) of a memory operand."""
    if mem.base == PC:
        return frozenset([const(_literal_base(insn))]), mem.offset
    base = _get(insn, state, mem.base)
    if mem.index is not None:
        return base, None
    return base, mem.offset


def _post_index(operands):
    mem_at = next(i for i, o in enumerate(operands) if isinstance(o, Mem))
    rest = operands[mem_at + 1:]
    return next((o[1] for o in rest if isinstance(o, tuple) and o[0] == "#"), None)


def _writeback(flow, insn, state, mem, post):
    step_by = post if post is not None else (mem.offset if mem.writeback else None)
    if step_by is None:
        return
    _set(flow, state, mem.base, flow.offset(_get(insn, state, mem.base), step_by))


def _load(flow, insn, state, fallthrough, insns):
    op, operands = insn.op, insn.operands
    if op in ("ldm", "ldmia", "ldmdb", "pop"):
        return _load_multiple(flow, insn, state, fallthrough)
    mem = next(o for o in operands if isinstance(o, Mem))
    regs = [o for o in operands[:operands.index(mem)] if isinstance(o, int)]
    post = _post_index(operands)
    base, delta = _address(flow, insn, state, mem)
    size = 4 if op == "ldrd" else LOAD_OPS[op]
    values = []
    for i, reg in enumerate(regs):
        values.append(flow.load(state, base, None if delta is None else delta + 4 * i, size))
    _writeback(flow, insn, state, mem, post)
    if regs[0] == PC:
        if mem.base == SP:
            flow.returns(state)
            return []
        return _computed_jump(flow, insn, state, base, values[0], insns)
    for reg, value in zip(regs, values):
        _set(flow, state, reg, value)
    return _next(flow, fallthrough, state)


def _load_multiple(flow, insn, state, fallthrough):
    base_reg, writeback, regs, start = _multiple(insn)
    base = _get(insn, state, base_reg)
    values = {reg: flow.load(state, base, start + 4 * i, 4) for i, reg in enumerate(regs)}
    if writeback:
        _set(flow, state, base_reg, flow.offset(base, 4 * len(regs) * (-1 if insn.op == "ldmdb" else 1)))
    for reg in regs:
        if reg not in (PC, SP):
            _set(flow, state, reg, values[reg])
    if SP in regs:
        flow._fail("the stack pointer is loaded from memory")
    if PC in regs:
        flow.returns(state)
        return []
    return _next(flow, fallthrough, state)


def _multiple(insn):
    """(base register, writeback, registers in address order, offset of the
    first word) of ldm/stm/push/pop."""
    operands = insn.operands
    if insn.op in ("push", "pop"):
        base_reg, writeback, reglist = SP, True, operands[0]
    else:
        first = operands[0]
        base_reg, writeback = (first[1], True) if isinstance(first, tuple) else (first, False)
        reglist = operands[1]
    regs = sorted(reglist)
    descending = insn.op in ("ldmdb", "stmdb", "push")
    return base_reg, writeback, regs, -4 * len(regs) if descending else 0


def _store(flow, insn, state):
    op, operands = insn.op, insn.operands
    if op in ("stm", "stmia", "stmdb", "push"):
        base_reg, writeback, regs, start = _multiple(insn)
        base = _get(insn, state, base_reg)
        values = [_get(insn, state, reg) for reg in regs]
        # A push onto the own stack saves registers or reserves space: none of
        # it is an argument of a later call.
        pushing = writeback and base_reg == SP and op in ("stmdb", "push")
        for i, value in enumerate(values):
            flow.store(state, base, start + 4 * i, value, 4, pushed=pushing)
        if writeback:
            _set(flow, state, base_reg, flow.offset(base, start if start else 4 * len(regs)))
        return
    mem = next(o for o in operands if isinstance(o, Mem))
    regs = [o for o in operands[:operands.index(mem)] if isinstance(o, int)]
    if op in EXCLUSIVE_STORES:
        status, regs = regs[0], regs[1:]
        size = EXCLUSIVE_STORES[op]
    else:
        status, size = None, 4 if op == "strd" else STORE_OPS[op]
    post = _post_index(operands)
    base, delta = _address(flow, insn, state, mem)
    for i, reg in enumerate(regs):
        flow.store(state, base, None if delta is None else delta + 4 * i, _get(insn, state, reg), size)
    _writeback(flow, insn, state, mem, post)
    if status is not None:
        _set(flow, state, status, UNKNOWN)


# --- control ----------------------------------------------------------------

def _branch(flow, insn, state, fallthrough, insns):
    op, operands = insn.op, insn.operands
    targets = [o[1] for o in operands if isinstance(o, tuple) and o[0] == "@"]
    inside = flow.index[flow.current]
    if op in ("cbz", "cbnz"):
        return [(targets[0], state.copy())] + _next(flow, fallthrough, state)
    if op == "b":
        target = targets[0]
        if target in inside:
            taken = [(target, state.copy())]
        else:
            _tail_call(flow, insn, state, frozenset([fn(_function_start(flow, target))]))
            taken = []
        return taken + (_next(flow, fallthrough, state) if insn.cond else [])
    if op in ("tbb", "tbh"):
        return [(target, state.copy()) for target in _branch_table(flow, insn, insns)]
    if op == "bl" or (op == "blx" and targets):
        after = flow.call(state, insn.addr, frozenset([fn(_function_start(flow, targets[0]))]))
        return [(fallthrough, after)] if fallthrough is not None else []
    reg = _registers(operands)[0]
    value = _get(insn, state, reg)
    if op == "blx":
        after = flow.call(state, insn.addr, value)
        return [(fallthrough, after)] if fallthrough is not None else []
    # bx: a return through the link register, else a tail call.
    if reg == LR and (RET in value or TOP in value):
        called = frozenset(a for a in value if a[0] == "f")
        if called:
            _tail_call(flow, insn, state, called)
        flow.returns(state)
        return []
    _tail_call(flow, insn, state, value)
    return []


def _function_start(flow, addr):
    if addr not in flow.code:
        flow._fail(f"branch to 0x{addr:08x}, which is no function's start")
    return addr


def _tail_call(flow, insn, state, target):
    after = flow.call(state, insn.addr, target)
    flow.returns(after)


def _table_end(insns, start):
    """A jump table ends where the next instruction starts."""
    return next((i.addr for i in insns if i.addr >= start), start)


def _branch_table(flow, insn, insns):
    """The targets of tbb/tbh: the byte or halfword table right behind it holds
    half the distance from the table's start."""
    start = insn.addr + 4
    width = 1 if insn.op == "tbb" else 2
    end = _table_end(insns, start)
    targets = set()
    for addr in range(start, end - width + 1, width):
        word = flow.image.word(addr & ~3)
        entry = (word >> (8 * (addr & 3))) & (0xFF if width == 1 else 0xFFFF)
        targets.add(start + 2 * entry)
    if not targets or not targets <= set(flow.index[flow.current]):
        flow._fail("a branch table the analysis cannot read")
    return sorted(targets)


def _computed_jump(flow, insn, state, base, loaded, insns):
    """ldr pc through a table: a switch when the table lies in the function's
    own code (its words are the cases), else a tail call through the loaded value."""
    function = flow.image.functions[flow.current]
    if base and all(a[0] == "k" and function.addr <= a[1] < function.addr + function.size for a in base):
        targets = set()
        for atom in base:
            for addr in range(atom[1], _table_end(insns, atom[1]), 4):
                targets.add(flow.image.word(addr) & ~1)
        if not targets <= set(flow.index[flow.current]):
            flow._fail("a jump table the analysis cannot read")
        return [(target, state.copy()) for target in sorted(targets)]
    _tail_call(flow, insn, state, loaded)
    return []
