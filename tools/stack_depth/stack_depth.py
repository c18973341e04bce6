#!/usr/bin/env python3
"""Worst-case stack depth of a firmware image, against the stack its linker
script reserves.

    stack_depth.py [--map FILE] [--build-root DIR] [--report FILE] IMAGE.elf

Frames: each firmware function's frame is the one GCC reports in the .ci file
beside its object (-fcallgraph-info=su); a function without one (newlib,
libgcc, the C++ runtime) gets the deepest stack pointer its disassembly
reaches, and the report names it as estimated. A GCC frame smaller than what
the function's code reaches, or a frame GCC calls dynamic and unbounded, stops
the analysis.

Calls: direct calls and branches come from the disassembly; indirect ones are
resolved by pointer_flow (see there for the rule and why it is sound).
Recursion stops the analysis, naming the cycle, unless BOUNDED_RECURSION
bounds it.

Interrupts: every vector-table entry other than Reset_Handler and
Default_Handler is assumed able to pre-empt the others once, whatever the
priorities, so each adds its own depth and one exception frame (8 words, plus
4 bytes of alignment padding) on top of the main path's worst case.

The worst case is the main path's depth from Reset_Handler plus that sum. Exit
status 0 when it fits the reserved stack (the linker symbol _Min_Stack_Size),
1 when it does not or when the image cannot be analysed, 2 on bad arguments.
"""

import argparse
import os
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # the tool runs from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from disassembly import DisassemblyError, disassemble  # noqa: E402
from elf_image import ImageError, attach_frames, read_image  # noqa: E402
from pointer_flow import AnalysisError, PointerFlow  # noqa: E402

EXCEPTION_FRAME = 32 + 4  # r0-r3, r12, lr, pc, xPSR and the alignment word
STACK_SYMBOL = "_Min_Stack_Size"
VECTOR_SECTION = ".isr_vector"
RESET_ENTRY = 1
DEFAULT_HANDLER = "Default_Handler"


# Recursion the analysis accepts: the most activations a function can have at
# once on any call path, and why. Calls that would exceed the bound are not
# followed.
BOUNDED_RECURSION = {
    # newlib's stdio set-up: __sinit.part.0(s) marks s initialised when s is
    # the global reentrancy structure G before it opens stdin, stdout and
    # stderr with __sfp; __sfp calls __sinit.part.0(G) only while G is not
    # marked. So __sinit.part.0(s) -> __sfp -> __sinit.part.0(G) -> __sfp is
    # the deepest nesting, for s other than G.
    "__sinit.part.0": (2, "initialises the global reentrancy structure at most once more"),
    "__sfp": (2, "calls __sinit.part.0 only for a structure not yet initialised"),
    # A stream is flushed through its hooks, __swrite and __sseek, which end in
    # the firmware's _write and _lseek; neither uses stdio, so no flush starts
    # inside a flush. (The analysis cannot tell a stream hook from the exit
    # hook _cleanup_r, which walks the streams with _fflush_r.)
    "_fflush_r": (1, "the stream hooks a flush calls do not flush"),
}


class StackError(Exception):
    pass


def demangle(names):
    result = subprocess.run(["arm-none-eabi-c++filt"], input="\n".join(names), capture_output=True,
                            text=True, check=True).stdout.splitlines()
    return dict(zip(names, result))


def vector_entries(image):
    section = next((s for s in image.sections if s.name == VECTOR_SECTION), None)
    if section is None or not section.data:
        raise StackError(f"{image.path}: no {VECTOR_SECTION} section")
    words = struct.unpack_from(f"<{len(section.data) // 4}I", section.data)
    entries = []
    for number, word in enumerate(words[1:], start=1):
        function = image.function_at(word)
        if word and function is None:
            raise StackError(f"vector {number} (0x{word:08x}) is not a function of the image")
        entries.append((number, function))
    return entries


class CallGraph:
    def __init__(self, image, flow):
        self.image = image
        self.flow = flow
        self.frames = {}
        self.estimated = []
        for addr in flow.entry:
            function = image.functions[addr]
            reached = flow.deepest[addr]
            if function.frame is None:
                self.frames[addr] = reached
                self.estimated.append(addr)
                continue
            if function.frame_note == "dynamic":
                raise StackError(f"{function.name}: GCC reports an unbounded dynamic frame")
            if reached > function.frame:
                raise StackError(f"{function.name}: GCC reports a {function.frame}-byte frame, "
                                 f"its code goes {reached} bytes deep")
            self.frames[addr] = function.frame
        self.callees = {addr: sorted(set().union(*[s.targets for s in flow.calls[addr].values()]))
                        for addr in flow.entry}
        self.depths = {}  # (function, active bounded functions) -> depth
        self.next_on_path = {}

    def depth(self, root):
        """Worst depth below root, failing on recursion that BOUNDED_RECURSION
        does not bound."""
        return self._depth(root, (), [])

    def _depth(self, addr, active, path):
        key = (addr, active)
        if key in self.depths:
            return self.depths[key]
        path.append(addr)
        best, best_key = 0, None
        for child in self.callees[addr]:
            name = self.image.functions[child].name
            count = dict(active).get(name, 0)
            if name in BOUNDED_RECURSION:
                if count >= BOUNDED_RECURSION[name][0]:
                    continue  # cannot be active once more
                child_active = tuple(sorted(dict(active, **{name: count + 1}).items()))
            else:
                child_active = active
                if child in path:
                    # Going round again is bounded when a bounded function lies
                    # on the way: its activations count every round.
                    cycle = path[path.index(child):] + [child]
                    if not any(self.image.functions[a].name in BOUNDED_RECURSION for a in cycle):
                        raise StackError("recursion: " + " -> ".join(self.image.functions[a].name for a in cycle))
            depth = self._depth(child, child_active, path)
            if depth > best or best_key is None:
                best, best_key = depth, (child, child_active)
        path.pop()
        self.depths[key] = self.frames[addr] + best
        self.next_on_path[key] = best_key
        return self.depths[key]

    def deepest_path(self, root):
        path, key = [], (root, ())
        while key is not None:
            path.append(key[0])
            key = self.next_on_path.get(key)
        return path

def analyse(elf, map_path, build_root):
    image = read_image(elf)
    if STACK_SYMBOL not in image.absolutes:
        raise StackError(f"{elf}: no {STACK_SYMBOL} symbol from the linker script")
    attach_frames(image, map_path, build_root)
    entries = vector_entries(image)
    reset = entries[RESET_ENTRY - 1][1]
    if reset is None:
        raise StackError(f"{elf}: the reset vector is empty")
    handlers = [(n, f) for n, f in entries if f is not None and n != RESET_ENTRY and f.name != DEFAULT_HANDLER]
    code = disassemble(elf, image.functions)
    flow = PointerFlow(image, code, [reset.addr] + [f.addr for _, f in handlers])
    flow.run()
    graph = CallGraph(image, flow)
    main_depth = graph.depth(reset.addr)
    handler_depths = [(n, f, graph.depth(f.addr)) for n, f in handlers]
    return image, flow, graph, reset, handler_depths, main_depth


def describe(image, flow, graph, reset, handler_depths, main_depth, elf):
    reserved = image.absolutes[STACK_SYMBOL]
    interrupts = sum(EXCEPTION_FRAME + depth for _, _, depth in handler_depths)
    worst = main_depth + interrupts
    names = demangle([image.functions[a].name for a in flow.entry])
    summary = (f"{os.path.basename(elf)}: stack: worst case {worst} bytes (main path {main_depth}, "
               f"interrupts {interrupts}: {len(handler_depths)} handlers nesting once each) "
               f"of {reserved} reserved; {len(graph.estimated)} library frames estimated from the disassembly")
    lines = [summary, ""]

    def path_text(root):
        return " -> ".join(f"{names[image.functions[a].name]} [{graph.frames[a]}]"
                           for a in graph.deepest_path(root))

    lines.append(f"main path, {main_depth} bytes: {path_text(reset.addr)}")
    for number, function, depth in sorted(handler_depths, key=lambda h: -h[2]):
        lines.append(f"vector {number} {function.name}, {depth} + {EXCEPTION_FRAME} bytes: {path_text(function.addr)}")
    lines.append("")
    lines.append("frames estimated from the disassembly (no call-graph info): " + (", ".join(
        f"{names[image.functions[a].name]} {graph.frames[a]}" for a in sorted(
            graph.estimated, key=lambda a: image.functions[a].name)) or "none"))
    unknown = sorted((image.functions[f].name, site) for f, sites in flow.calls.items()
                     for site, record in sites.items() if record.unknown)
    lines.append("indirect calls through untracked values, which reach every escaped function: " + (
        ", ".join(f"{names[name]} at 0x{site:08x}" for name, site in unknown) or "none"))
    lines.append("escaped functions: " + (", ".join(sorted(
        names[image.functions[a].name] for a in flow.escaped)) or "none"))
    resolved = []
    for f, sites in sorted(flow.calls.items()):
        for site, record in sorted(sites.items()):
            if any(image.functions[t].name != image.functions[f].name for t in record.targets) and \
                    not _is_direct(flow, f, site):
                targets = ", ".join(sorted(names[image.functions[t].name] for t in record.targets))
                resolved.append(f"  {names[image.functions[f].name]} at 0x{site:08x}: {targets}")
    lines.append("indirect calls and their targets:")
    lines.extend(resolved or ["  none"])
    return worst, reserved, lines


def _is_direct(flow, function, site):
    insn = flow.code[function][flow.index[function][site]]
    return insn.op in ("bl", "b") or (insn.op == "blx" and not any(isinstance(o, int) for o in insn.operands))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("elf")
    parser.add_argument("--map", help="linker map (default: IMAGE with .map)")
    parser.add_argument("--build-root", help="directory the map's object paths are relative to "
                        "(default: the parent of the map's directory)")
    parser.add_argument("--report", help="write the full report here when the stack fits")
    args = parser.parse_args(argv)
    map_path = args.map or os.path.splitext(args.elf)[0] + ".map"
    build_root = args.build_root or os.path.dirname(os.path.dirname(os.path.abspath(map_path)))
    if args.report and os.path.exists(args.report):
        os.remove(args.report)
    try:
        results = analyse(args.elf, map_path, build_root)
    except (ImageError, DisassemblyError, AnalysisError, StackError) as error:
        print(f"{args.elf}: stack: cannot bound the depth: {error}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as error:
        print(f"{args.elf}: stack: {error.cmd[0]} failed: {error.stderr.strip()}", file=sys.stderr)
        return 1
    worst, reserved, lines = describe(*results, args.elf)
    print(lines[0])
    if worst > reserved:
        print("\n".join(lines[1:]), file=sys.stderr)
        print(f"{args.elf}: stack: the worst case exceeds the reserved stack by {worst - reserved} bytes",
              file=sys.stderr)
        return 1
    if args.report:
        with open(args.report, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
