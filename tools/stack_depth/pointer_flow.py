"""Which functions each indirect call of an image can reach.

An abstract interpretation of the machine code follows every value that is, or
may be, a pointer: to a function, into a data object (a symbol, or the part of
a section no symbol covers), into the running function's stack frame. Function
pointers come into being only where the code or the data holds their address
(a literal, a movw/movt pair, a word of a table); from there the analysis
follows them through registers, stack slots, calls (into the callee's entry
state), returns and the slots of data objects. A call through a value made of
known function pointers reaches exactly those; a call through a value the
analysis lost track of reaches every function whose pointer escaped, that is,
went somewhere the analysis does not follow: an address it cannot name,
arithmetic other than adding offsets, an object whose own address escaped, or
the arguments of a call it could not resolve.

The rule is sound for code that keeps to the procedure call standard and the
C object model, which is what it assumes:
- a pointer is derived from an address by adding offsets and stays in its
  object; numbers never become pointers by arithmetic;
- a function reads the caller's callee-saved registers only to save and
  restore them, reads its saved registers back at fixed frame offsets, uses
  no register past its parameters (GCC's call-graph info gives their number
  for firmware functions), and reads no stack argument its caller did not
  store (the words a push leaves are saved registers or reserved space);
- device registers are reached through constant addresses, so the vector
  table's address in VTOR comes back only through a load from VTOR's address,
  which the analysis watches;
- the functions of DATA_ARGUMENT_FUNCTIONS treat their pointer arguments as
  data, as the C library defines them;
- flash is never written, so a word loaded from it is the word in the image.
The stack pointer must move in ways the analysis follows, and branch tables
must be readable; the analysis stops otherwise.
"""

from collections import defaultdict, deque
from dataclasses import dataclass, field

from disassembly import LR
from elf_image import parse_signature
from semantics import step
from values import EMPTY, RET, TOP, UNKNOWN, const, fn, pointers, stack

MAX_CONSTANTS = 8
MAX_OFFSETS = 2

# C library functions whose pointer arguments are data: the formatted-output
# family reads strings through them (and %n writes an int), never calls
# through them or keeps them. Their callers' arguments, among them whatever a
# variadic call leaves in registers and stack words, therefore do not flow in.
# The same holds for the string and memory functions that only read, or that
# fill with a byte; memcpy and memmove copy words, which the analysis does at
# the call, from what the source may hold to where the destination may point.
DATA_ARGUMENT_FUNCTIONS = {
    "printf", "iprintf", "sprintf", "siprintf", "snprintf", "sniprintf", "puts", "vfiprintf",
    "_printf_r", "_iprintf_r", "_puts_r", "_sniprintf_r", "_snprintf_r", "_vfiprintf_r", "_vfprintf_r",
    "_svfiprintf_r", "_svfprintf_r", "memset", "memcmp", "memchr", "strlen", "strchr", "strcmp",
    "strncmp", "strcpy", "strncpy",
}
COPY_FUNCTIONS = {"memcpy", "memmove"}


class AnalysisError(Exception):
    pass


@dataclass
class State:
    regs: list  # 16 frozensets; regs[SP] unused
    sp: int  # offset from the stack pointer at entry
    frame: dict  # offset from the entry stack pointer -> frozenset; None: unknown offsets
    pushed: frozenset = frozenset()  # offsets last written by a push (saved registers, reserved space)

    def copy(self):
        return State(list(self.regs), self.sp, dict(self.frame), self.pushed)


@dataclass
class CallSite:
    targets: set = field(default_factory=set)
    unknown: bool = False  # through a value the analysis lost track of


class PointerFlow:
    def __init__(self, image, code, roots):
        self.image = image
        self.code = code
        self.index = {f: {insn.addr: i for i, insn in enumerate(insns)} for f, insns in code.items()}
        self.object_index = {id(o): i for i, o in enumerate(image.objects)}
        self.entry = {}
        self.retval = defaultdict(frozenset)
        self.slots = defaultdict(lambda: defaultdict(frozenset))
        self.escaped = set()
        self.open = set()
        self.frame_escaped = set()
        self.mmio = defaultdict(frozenset)
        self.mmio_read = set()
        self.calls = defaultdict(dict)
        self.deepest = defaultdict(int)  # lowest stack pointer offset seen, as a positive depth
        self.readers = defaultdict(set)
        self.initial_cache = {}
        # What GCC's call-graph info says of each firmware function's interface.
        self.argument_words = {}
        self.returns_nothing = set()
        for addr, function in image.functions.items():
            words, nothing = parse_signature(function.signature)
            self.argument_words[addr] = words
            if nothing:
                self.returns_nothing.add(addr)
        self.started_unknown = set()
        self.queue = deque()
        self.queued = set()
        self.current = None
        for root in roots:
            regs = [UNKNOWN] * 16
            regs[LR] = frozenset([RET])
            self.entry[root] = State(regs, 0, {})
            self._enqueue(root)

    # --- global facts and who depends on them -------------------------------

    def _enqueue(self, function):
        if function not in self.queued:
            self.queued.add(function)
            self.queue.append(function)

    def _read(self, key):
        self.readers[key].add(self.current)

    def _changed(self, key):
        for reader in self.readers[key]:
            self._enqueue(reader)

    def escape(self, value):
        for atom in value:
            if atom[0] == "f" and atom[1] not in self.escaped:
                self.escaped.add(atom[1])
                self._changed("escaped")
            elif atom[0] == "a":
                self._open(atom[1])
            elif atom[0] == "s":
                self._escape_frame(self.current)

    def _escape_frame(self, function):
        if function not in self.frame_escaped:
            self.frame_escaped.add(function)
            self._changed(("frame", function))

    def _open(self, index):
        if index in self.open:
            return
        self.open.add(index)
        self._changed(("open", index))
        obj = self.image.objects[index]
        self.escape(self._initial_words(obj))
        for value in list(self.slots[index].values()):
            self.escape(value)

    def _initial_words(self, obj):
        key = id(obj)
        if key not in self.initial_cache:
            self.initial_cache[key] = self._scan_words(obj)
        return self.initial_cache[key]

    def _contents(self, obj):
        """Any word of a read-only object: exactly its words, as values."""
        key = ("contents", id(obj))
        if key not in self.initial_cache:
            words = (self.image.word(a) for a in range(obj.addr - obj.addr % 4, obj.addr + obj.size, 4))
            self.initial_cache[key] = self.normalise(frozenset(
                TOP if w is None else self.classify(w) for w in words)) or UNKNOWN
        return self.initial_cache[key]

    def _scan_words(self, obj):
        atoms = set()
        for addr in range(obj.addr - obj.addr % 4, obj.addr + obj.size, 4):
            word = self.image.word(addr)
            if word is not None:
                atoms.add(self.classify(word))
        return pointers(atoms)

    def classify(self, word):
        function = self.image.function_at(word)
        if function is not None:
            return fn(function.addr)
        obj = self.image.object_at(word)
        if obj is not None:
            return ("a", self.object_index[id(obj)], word - obj.addr)
        return const(word)

    def _fail(self, reason):
        insn = getattr(self, "insn", None)
        where = f" at {insn.text!r}" if insn else ""
        name = self.image.functions[self.current].name if self.current in self.image.functions else "?"
        raise AnalysisError(f"{name}: {reason}{where}")

    # --- values --------------------------------------------------------------

    def normalise(self, value):
        """The canonical form of a value, which keeps every chain of joins
        finite: "somewhere in an object" absorbs its exact offsets (and replaces
        more than MAX_OFFSETS of them), unknown absorbs constants (and replaces
        more than MAX_CONSTANTS of them)."""
        if len(value) < 2:
            return value
        by_object = None
        constants = 0
        for atom in value:
            kind = atom[0]
            if kind == "a" or kind == "s":
                if by_object is None:
                    by_object = defaultdict(list)
                by_object[atom[:-1]].append(atom)
            elif kind == "k":
                constants += 1
        top = TOP in value
        if not (constants and (top or constants > MAX_CONSTANTS)) and \
                (by_object is None or all(len(v) == 1 and v[0][-1] is not None for v in by_object.values())):
            return value
        result = set(value)
        for key, atoms in (by_object or {}).items():
            anywhere = key + (None,)
            if anywhere in atoms or len(atoms) > MAX_OFFSETS:
                result.difference_update(atoms)
                result.add(anywhere)
        if constants and (top or constants > MAX_CONSTANTS):
            result = {a for a in result if a[0] != "k"}
            result.add(TOP)
        return frozenset(result)

    def offset(self, value, delta):
        result = set()
        for atom in value:
            kind = atom[0]
            if kind == "a":
                result.add(self._object_offset(atom, delta))
            elif kind == "s":
                result.add(stack(None if atom[1] is None or delta is None else atom[1] + delta))
            elif kind == "k":
                # Arithmetic on a number gives a number: it never forges a
                # pointer into an object.
                result.add(const(atom[1] + delta) if delta is not None else TOP)
            elif kind == "f":
                self.escape([atom])
                result.add(TOP)
            else:
                result.add(TOP)
        return self.normalise(result)

    def _object_offset(self, atom, delta):
        """The pointer moved by delta; outside its object it is somewhere in
        it (one past the end, or a walk the object model forbids)."""
        _, index, off = atom
        if off is None or delta is None:
            return ("a", index, None)
        if 0 <= off + delta < self.image.objects[index].size:
            return ("a", index, off + delta)
        return ("a", index, None)

    def opaque(self, *values):
        """The result of arithmetic the analysis does not follow: any pointer
        that went into it escapes."""
        for value in values:
            self.escape(pointers(value))
        return UNKNOWN

    # --- memory --------------------------------------------------------------

    def locations(self, base, delta):
        """(kind, where) pairs for an access at base + delta; kind is "obj",
        "frame", "fixed" or "unknown"."""
        result = []
        for atom in base:
            kind = atom[0]
            if kind == "a":
                _, index, off = atom
                if off is not None and delta is not None and not 0 <= off + delta < self.image.objects[index].size:
                    # Past the object's end: memory the analysis does not name.
                    result.append(("unknown", None))
                else:
                    result.append(("obj", self._object_offset(atom, delta)[1:]))
            elif kind == "s":
                off = None if atom[1] is None or delta is None else atom[1] + delta
                result.append(("frame", off))
            elif kind == "f":
                # Code read as data: the image's own bytes.
                result.append(("fixed", atom[1] + delta) if delta is not None else ("unknown", None))
            elif kind == "k":
                if delta is None:
                    result.append(("unknown", None))
                else:
                    result.append(("fixed", (atom[1] + delta) & 0xFFFFFFFF))
            else:
                result.append(("unknown", None))
        return result

    def load(self, state, base, delta, size):
        value = set()
        for kind, where in self.locations(base, delta):
            if kind == "obj":
                value |= self._load_object(*where, size)
            elif kind == "frame":
                value |= self._load_frame(state, where)
            elif kind == "fixed":
                value |= self._load_fixed(where, size)
            else:
                value.add(TOP)
        if size != 4:
            return UNKNOWN
        return self.normalise(value) if value else UNKNOWN

    def _load_object(self, index, off, size):
        obj = self.image.objects[index]
        if not obj.writable:
            if off is None:
                return self._contents(obj)
            word = self.image.word(obj.addr + off)
            return frozenset([self.classify(word)]) if word is not None and size == 4 else UNKNOWN
        self._read(("open", index))
        slots = self.slots[index]
        if off is None:
            self._read(("slot-any", index))
            value = set(self._initial_words(obj))
            for stored in slots.values():
                value |= stored
            value.add(TOP)
        else:
            self._read(("slot", index, off))
            self._read(("slot", index, None))
            word = self.image.word(obj.addr + off)
            value = set(slots.get(off, EMPTY) | slots.get(None, EMPTY))
            value.add(self.classify(word) if word is not None else const(0))
        if index in self.open:
            value.add(TOP)
        return frozenset(value)

    def _load_frame(self, state, off):
        self._read(("frame", self.current))
        if off is None:
            # Somewhere in the frame's own data; the saved registers are read
            # back only at fixed offsets.
            value = {a for v in state.frame.values() for a in v if a != RET}
            value.add(TOP)
        else:
            value = set(state.frame.get(off, UNKNOWN) | state.frame.get(None, EMPTY))
        if self.current in self.frame_escaped:
            value.add(TOP)
        return frozenset(value)

    def _load_fixed(self, addr, size):
        if self.image.is_read_only(addr):
            word = self.image.word(addr)
            return frozenset([self.classify(word)]) if word is not None and size == 4 else UNKNOWN
        # A device register (or memory no object covers): whatever a store put
        # there can come back.
        if addr not in self.mmio_read:
            self.mmio_read.add(addr)
        self.escape(self.mmio[addr])
        return UNKNOWN

    def store(self, state, base, delta, value, size, pushed=False):
        if size != 4:
            self.opaque(value)
            value = UNKNOWN
        targets = self.locations(base, delta)
        strong = len(targets) == 1
        for kind, where in targets:
            if kind == "obj":
                self._store_object(*where, value)
            elif kind == "frame":
                self._store_frame(state, where, value, strong, pushed)
            elif kind == "fixed":
                self._store_fixed(where, value)
            else:
                self.escape(pointers(value))
                self._frame_overwritten(state)

    def _frame_overwritten(self, state):
        """After a store through an unknown address, or a call, whatever the
        frame holds may have changed when its address escaped."""
        self._read(("frame", self.current))
        if self.current in self.frame_escaped:
            for key in state.frame:
                state.frame[key] = state.frame[key] | UNKNOWN

    def _store_object(self, index, off, value):
        obj = self.image.objects[index]
        if not obj.writable:
            self.escape(pointers(value))
            return
        self._read(("open", index))
        if index in self.open:
            self.escape(pointers(value))
        slots = self.slots[index]
        merged = self.normalise(slots[off] | pointers(value))
        if merged != slots[off]:
            slots[off] = merged
            self._changed(("slot", index, off))
            self._changed(("slot-any", index))

    def _store_frame(self, state, off, value, strong, pushed=False):
        if pushed and strong and off is not None:
            state.pushed = state.pushed | {off}
        else:
            state.pushed = frozenset() if off is None or not strong else state.pushed - {off}
        if off is None or not strong:
            for key in list(state.frame):
                state.frame[key] = self.normalise(state.frame[key] | value)
            state.frame[None] = self.normalise(state.frame.get(None, EMPTY) | value)
        else:
            state.frame[off] = value

    def _store_fixed(self, addr, value):
        if self.image.is_read_only(addr):
            self.escape(pointers(value))
            return
        self.mmio[addr] = self.normalise(self.mmio[addr] | pointers(value))
        if addr in self.mmio_read:
            self.escape(pointers(value))

    # --- calls ---------------------------------------------------------------

    def call(self, state, site, target):
        record = self.calls[self.current].setdefault(site, CallSite())
        known = set()
        for atom in target:
            if atom[0] == "f":
                known.add(atom[1])
            elif atom == const(0):
                continue  # a null check guards it; a call through null faults
            else:
                record.unknown = True
        args = [self._argument(state.regs[r]) for r in range(4)]
        # Stack arguments lie in the caller's own frame, below its entry stack pointer.
        incoming = {off - state.sp: self._argument(v) for off, v in state.frame.items()
                    if off is not None and state.sp <= off < 0 and off not in state.pushed}
        for target_fn in known:
            if target_fn not in self.code:
                self._fail(f"call to 0x{target_fn:08x}, which is not a function")
            words = self.argument_words.get(target_fn)
            name = self.image.functions[target_fn].name
            if name in COPY_FUNCTIONS:
                self._copy(state, state.regs[0], state.regs[1])
            if name in DATA_ARGUMENT_FUNCTIONS or name in COPY_FUNCTIONS:
                self._join_entry(target_fn, [UNKNOWN] * 4, {})
            elif words is None:
                self._join_entry(target_fn, args, incoming)
            else:
                # Registers past the parameters hold nothing the callee may use.
                self._join_entry(target_fn, args[:words] + [EMPTY] * (4 - min(words, 4)),
                                 incoming if words > 4 else {})
        record.targets |= known
        if record.unknown:
            # An escaped function may be called from anywhere with anything: it
            # starts from nothing known, and what is passed to it escapes.
            for value in args + list(incoming.values()):
                self.escape(pointers(value))
            self._read("escaped")
            for target_fn in self.escaped - self.started_unknown:
                self.started_unknown.add(target_fn)
                self._join_entry(target_fn, [UNKNOWN] * 4, {})
            record.targets |= self.escaped
        result = set()
        for target_fn in record.targets - self.returns_nothing:
            self._read(("ret", target_fn))
            result |= self.retval[target_fn]
        if record.unknown:
            result.add(TOP)
        self._read(("frame", self.current))
        if self.current in self.frame_escaped:
            # The callee can reach the frame: what it holds now escapes.
            for off, value in state.frame.items():
                if off not in state.pushed:
                    self.escape(pointers(value))
        after = state.copy()
        for reg in (0, 1, 2, 3, 12, LR):
            after.regs[reg] = UNKNOWN
        after.regs[0] = self.normalise(frozenset(result)) if result else EMPTY
        self._frame_overwritten(after)
        return after

    def _copy(self, state, destination, source):
        """memcpy(destination, source, n): anything the source may hold lands
        anywhere in the destination."""
        copied = pointers(self.load(state, source, None, 4))
        if copied:
            self.store(state, self.offset(destination, None), None, copied, 4)

    def _argument(self, value):
        if any(a[0] == "s" for a in value):
            self._escape_frame(self.current)
            value = frozenset(a for a in value if a[0] != "s") | UNKNOWN
        if RET in value:
            value = (value - {RET}) | UNKNOWN
        return value

    def _join_entry(self, function, args, incoming):
        entry = self.entry.get(function)
        if entry is None:
            regs = [UNKNOWN] * 16
            regs[LR] = frozenset([RET])
            for reg in range(4):
                regs[reg] = args[reg]
            self.entry[function] = State(regs, 0, dict(incoming))
            self._enqueue(function)
            return
        changed = False
        for reg in range(4):
            merged = self.normalise(entry.regs[reg] | args[reg])
            if merged != entry.regs[reg]:
                entry.regs[reg] = merged
                changed = True
        for off, value in incoming.items():
            merged = self.normalise(entry.frame.get(off, EMPTY) | value)
            if merged != entry.frame.get(off):
                entry.frame[off] = merged
                changed = True
        if changed:
            self._enqueue(function)

    def returns(self, state):
        value = state.regs[0] - {RET}
        if any(a[0] == "s" for a in value):
            self.escape(value)
            value = frozenset(a for a in value if a[0] != "s") | UNKNOWN
        merged = self.normalise(self.retval[self.current] | value)
        if merged != self.retval[self.current]:
            self.retval[self.current] = merged
            self._changed(("ret", self.current))

    # --- the fixpoint --------------------------------------------------------

    def run(self):
        while self.queue:
            function = self.queue.popleft()
            self.queued.discard(function)
            self.current = function
            self._analyse(function, step)
        self.current = None
        self.insn = None

    def _analyse(self, function, step):
        insns = self.code.get(function)
        if not insns:
            self._fail("no code")
        index = self.index[function]
        states = {insns[0].addr: self.entry[function].copy()}
        work = [insns[0].addr]
        while work:
            addr = work.pop()
            state = states[addr]
            self.insn = insns[index[addr]]
            nxt = index[addr] + 1
            fallthrough = insns[nxt].addr if nxt < len(insns) else None
            self.deepest[function] = max(self.deepest[function], -state.sp)
            for successor, out in step(self, self.insn, state.copy(), fallthrough, insns):
                if successor not in index:
                    self._fail(f"control reaches 0x{successor:08x} outside the function")
                old = states.get(successor)
                merged = out if old is None else self._join(old, out)
                if merged is not None:
                    states[successor] = merged
                    work.append(successor)

    def _join(self, old, new):
        """The join of two states, or None when new adds nothing to old."""
        if old.sp != new.sp:
            self._fail(f"the stack pointer differs where paths meet ({old.sp} and {new.sp})")
        changed = False
        regs = list(old.regs)
        for reg in range(16):
            if not new.regs[reg] <= old.regs[reg]:
                merged = self.normalise(old.regs[reg] | new.regs[reg])
                if merged != old.regs[reg]:
                    regs[reg] = merged
                    changed = True
        frame = dict(old.frame)
        for key in set(old.frame) | set(new.frame):
            a, b = old.frame.get(key, UNKNOWN), new.frame.get(key, UNKNOWN)
            merged = a if b <= a else self.normalise(a | b)
            if merged != a or key not in old.frame:
                frame[key] = merged
                changed = changed or merged != a
        pushed = old.pushed & new.pushed
        changed = changed or pushed != old.pushed
        return State(regs, old.sp, frame, pushed) if changed else None
