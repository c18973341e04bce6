#!/usr/bin/env python3
"""The stack-depth check on small programs built here with arm-none-eabi-gcc:
test_stack_depth.py CASE builds one case of CASES, runs the check and compares
its verdict and report with what the program implies; --list names the cases."""

import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "..", "..", "tools", "stack_depth")
sys.dont_write_bytecode = True
sys.path.insert(0, TOOL)
from elf_image import read_call_graph_info  # noqa: E402

CPU = ["-mcpu=cortex-m3", "-mthumb"]
# An exception pushes r0-r3, r12, lr, pc and xPSR, plus a word to keep the
# stack 8-byte aligned when it was not.
EXCEPTION_ENTRY = 8 * 4 + 4


@dataclass
class Case:
    name: str
    source: str
    defines: list = field(default_factory=list)
    reserved: int = 4096
    status: int = 0
    main_path_has: list = field(default_factory=list)  # functions on the deepest main path
    main_path_lacks: list = field(default_factory=list)
    message: str = ""  # a line of the check's output
    estimated: list = field(default_factory=list)  # library functions named as estimated
    nesting: list = field(default_factory=list)  # handlers: [(name, [functions on its path])]


CASES = [
    Case("TableCallReachesOnlyItsTable", "tables.c", main_path_has=["leaf"], main_path_lacks=["deep"]),
    Case("TableCallReachesWhatTheTableHolds", "tables.c", ["DEEP_IN_USED_TABLE"], main_path_has=["deep"]),
    Case("DeeperThanReservedFails", "tables.c", ["DEEP_IN_USED_TABLE"], reserved=512, status=1,
         message="the worst case exceeds the reserved stack by"),
    Case("DirectRecursionRefused", "recursion.c", status=1, message="recursion: walk -> walk"),
    Case("RecursionThroughATableRefused", "recursion.c", ["THROUGH_TABLE"], status=1,
         message="recursion: walk -> walk"),
    Case("EveryHandlerNestsOnceWithItsExceptionFrame", "handlers.c", main_path_has=["work"],
         nesting=[("first_IRQHandler", ["first_IRQHandler", "work"]), ("second_IRQHandler", ["second_IRQHandler"])]),
    Case("EscapedPointerReachesUntrackedCalls", "escaped.c", main_path_has=["deep"], estimated=["memcpy"]),
]


def build(case, workdir):
    obj = os.path.join(workdir, "fixture.o")
    elf = os.path.join(workdir, "fixture.elf")
    subprocess.run(["arm-none-eabi-gcc", *CPU, "-Os", "-ffunction-sections", "-fdata-sections",
                    "-fcallgraph-info=su", "-Wall", "-Werror", *[f"-D{d}" for d in case.defines],
                    "-c", os.path.join(HERE, case.source), "-o", obj], check=True, cwd=workdir)
    subprocess.run(["arm-none-eabi-gcc", *CPU, "-nostartfiles", "--specs=nano.specs", "--specs=nosys.specs",
                    "-T", os.path.join(HERE, "fixture.ld"), "-Wl,--gc-sections", "-Wl,-Map=fixture.map",
                    f"-Wl,--defsym=_Min_Stack_Size={case.reserved}", obj, "-o", elf],
                    check=True, cwd=workdir)
    return elf


def frames_of(workdir):
    return {name: entry[0] for name, entry in read_call_graph_info(os.path.join(workdir, "fixture.ci")).items()}


def check(case):
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        elf = build(case, workdir)
        report = os.path.join(workdir, "fixture.stack")
        result = subprocess.run([sys.executable, os.path.join(TOOL, "stack_depth.py"),
                                 "--build-root", workdir, "--report", report, elf],
                                capture_output=True, text=True)
        output = result.stdout + result.stderr
        print(output, end="")
        if result.returncode != case.status:
            failures.append(f"exit status {result.returncode}, expected {case.status}")
        if case.message and case.message not in output:
            failures.append(f"no {case.message!r} in the output")
        if case.status == 0:
            failures += check_report(case, report, frames_of(workdir))
        elif os.path.exists(report):
            failures.append("a failing check left a report")
    return failures


def path_functions(line):
    return [re.sub(r"\(.*$", "", step.split(" [")[0]) for step in line.split(": ", 1)[1].split(" -> ")]


def check_report(case, report, frames):
    with open(report) as f:
        lines = f.read().splitlines()
    failures = []
    main_line = next(line for line in lines if line.startswith("main path"))
    main = path_functions(main_line)
    failures += [f"{name} missing from the main path {main}" for name in case.main_path_has if name not in main]
    failures += [f"{name} on the main path {main}" for name in case.main_path_lacks if name in main]
    summary = re.search(r"worst case (\d+) bytes \(main path (\d+), interrupts (\d+)", lines[0])
    worst, main_depth, interrupts = (int(g) for g in summary.groups())
    if worst != main_depth + interrupts:
        failures.append(f"worst case {worst} is not main path {main_depth} + interrupts {interrupts}")
    if main_depth != sum(frames.get(name, 0) for name in main) and not case.estimated:
        failures.append(f"main path depth {main_depth} is not the sum of its frames {frames}")
    if case.nesting:
        expected = sum(EXCEPTION_ENTRY + sum(frames[f] for f in path) for _, path in case.nesting)
        if interrupts != expected:
            failures.append(f"interrupts {interrupts}, expected {expected} (each handler's path plus one frame)")
        for handler, path in case.nesting:
            line = next((ln for ln in lines if f" {handler}, " in ln), "")
            if path_functions(line) != path:
                failures.append(f"{handler}'s deepest path is {line!r}, expected {path}")
    estimated_line = next(line for line in lines if line.startswith("frames estimated"))
    failures += [f"{name} not listed as estimated" for name in case.estimated if f" {name} " not in estimated_line]
    return failures


def main():
    names = {case.name: case for case in CASES}
    if sys.argv[1:] == ["--list"]:
        print("\n".join(names))
        return 0
    if len(sys.argv) != 2 or sys.argv[1] not in names:
        print(f"usage: {sys.argv[0]} CASE, one of {', '.join(names)}", file=sys.stderr)
        return 2
    failures = check(names[sys.argv[1]])
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
