#!/usr/bin/env python3
"""Runs one Cortex-M3 comparison program on QEMU and on qor-sim and compares
what they print through semihosting and their exit status.

Where QEMU is known to deviate from the architecture, the program's entries in
deviations.py turn QEMU's lines into what the architecture (and our core) must
print before the comparison; an entry that no longer matches QEMU's output is
an error too, so the table cannot go stale.

  run_diff.py --qemu QEMU --sim QOR_SIM --scenario SCN PROGRAM.elf
  run_diff.py --qemu QEMU --peer-only [--keep DIR] PROGRAM.elf
  run_diff.py --sim QOR_SIM --scenario SCN --cycles PROGRAM.elf

Exit status: 0 agree, 1 differ or a run failed, 2 bad arguments.
"""

import argparse
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import cycle_ranges  # noqa: E402
import deviations  # noqa: E402

QEMU_ARGS = ["-M", "lm3s6965evb", "-nographic", "-monitor", "none", "-serial", "none",
             "-semihosting-config", "enable=on,target=native"]
# Only a hang guard: a program of this suite ends in well under a second.
WALL_TIMEOUT_S = 120


class RunError(Exception):
    pass


def run(argv, label):
    try:
        done = subprocess.run(argv, capture_output=True, timeout=WALL_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise RunError(f"{label}: no exit within {WALL_TIMEOUT_S} s (wall clock): {' '.join(argv)}")
    except OSError as error:
        raise RunError(f"{label}: cannot run {argv[0]}: {error.strerror}")
    return done.stdout.decode("latin-1"), done.stderr.decode("latin-1"), done.returncode


def run_qemu(qemu, elf):
    return run([qemu, *QEMU_ARGS, "-kernel", str(elf)], "qemu")


def run_sim(sim, scenario, elf):
    return run([sim, "--image", str(elf), "--semihosting", str(scenario)], "qor-sim")


def apply_deviations(program, lines):
    """QEMU's lines with every deviation of the program replaced by the
    architecture's, and the reason for each replaced line by its index;
    raises RunError when an entry does not match exactly once."""
    result = list(lines)
    reasons = {}
    for entry in deviations.DEVIATIONS.get(program, []):
        qemu, arch = entry.qemu, entry.arch
        places = [i for i in range(len(result) - len(qemu) + 1) if result[i:i + len(qemu)] == qemu]
        if len(places) != 1:
            raise RunError(f"{program}: deviation entry ({entry.why}) matches QEMU's output "
                           f"{len(places)} times, expected once:\n  " + "\n  ".join(qemu))
        at = places[0]
        result[at:at + len(qemu)] = arch
        reasons = {(i if i < at else i + len(arch) - len(qemu)): why for i, why in reasons.items()}
        reasons.update({at + i: entry.why for i in range(len(arch))})
    return result, reasons


def first_difference(expected, actual):
    for index, (want, got) in enumerate(zip(expected, actual)):
        if want != got:
            return index
    return min(len(expected), len(actual)) if len(expected) != len(actual) else None


def show_line(lines, index):
    return lines[index] if index < len(lines) else "<end of output>"


def compare(program, expected, reasons, expected_status, actual, actual_status, sim_stderr):
    index = first_difference(expected, actual)
    if index is None and expected_status == actual_status:
        print(f"{program}: {len(actual)} lines and exit status {actual_status} agree")
        return 0
    print(f"{program}: qor-sim differs from the architecture's expectation (QEMU with deviations applied)")
    if index is not None:
        print(f"  first difference at line {index + 1}:")
        print(f"    expected: {show_line(expected, index)}")
        print(f"    qor-sim:  {show_line(actual, index)}")
        if index in reasons:
            print(f"    (QEMU prints otherwise here, the architecture wins: {reasons[index]})")
        for context in range(max(0, index - 3), index):
            print(f"    (line {context + 1}, same on both: {expected[context]})")
    if expected_status != actual_status:
        print(f"  exit status: expected {expected_status}, qor-sim {actual_status}")
    if sim_stderr.strip():
        print("  qor-sim stderr:\n    " + "\n    ".join(sim_stderr.strip().splitlines()[-10:]))
    return 1


def expected_from_qemu(args, program):
    out, err, status = run_qemu(args.qemu, args.elf)
    lines = out.splitlines()
    if args.keep:
        keep = pathlib.Path(args.keep)
        keep.mkdir(parents=True, exist_ok=True)
        (keep / f"{program}.qemu.txt").write_text(out, encoding="latin-1")
    if status != 0 and not deviations.EXIT_STATUS.get(program):
        tail = "\n  ".join((err.strip().splitlines() or ["(no stderr)"])[-5:])
        raise RunError(f"{program}: QEMU exited with status {status}:\n  {tail}")
    return lines, deviations.EXIT_STATUS.get(program, status), out


def check_cycles(program, lines):
    failures = cycle_ranges.check(lines)
    for failure in failures:
        print(f"{program}: {failure}")
    if not failures:
        print(f"{program}: {len(cycle_ranges.RANGES)} cycle counts within the timing tables' ranges")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("elf", type=pathlib.Path)
    parser.add_argument("--qemu", help="qemu-system-arm")
    parser.add_argument("--sim", help="qor-sim")
    parser.add_argument("--scenario", type=pathlib.Path, default=HERE / "semihosting.scn")
    parser.add_argument("--peer-only", action="store_true", help="run QEMU alone and print its output")
    parser.add_argument("--keep", help="keep QEMU's raw output in this directory")
    parser.add_argument("--cycles", action="store_true", help="a cycle-count program: ours only, checked by range")
    parser.add_argument("--clean-decode", action="store_true",
                        help="fail when objdump marks any instruction of the image unpredictable or undefined")
    args = parser.parse_args()
    program = args.elf.stem

    if not args.elf.is_file():
        print(f"run_diff: no such program image: {args.elf}", file=sys.stderr)
        return 2
    if not args.cycles and not args.qemu:
        print("run_diff: --qemu is required (except with --cycles)", file=sys.stderr)
        return 2
    if not args.peer_only and not args.sim:
        print("run_diff: --sim is required (except with --peer-only)", file=sys.stderr)
        return 2

    try:
        if args.clean_decode:
            problems = objdump_problems(args.elf)
            if problems:
                print(f"{program}: the image holds forms the architecture does not define:")
                print("  " + "\n  ".join(problems[:10]))
                return 1
        if args.cycles:
            if args.peer_only:
                out, _, status = run_qemu(args.qemu, args.elf)
                sys.stdout.write(out)
                print(f"[QEMU has no cycle counter: these are not checked; exit status {status}]")
                return 0
            out, err, status = run_sim(args.sim, args.scenario, args.elf)
            if status != 0:
                raise RunError(f"{program}: qor-sim exited with status {status}: {err.strip()[-500:]}")
            return check_cycles(program, out.splitlines())

        expected, expected_status, raw = expected_from_qemu(args, program)
        if args.peer_only:
            sys.stdout.write(raw)
            apply_deviations(program, raw.splitlines())
            entries = len(deviations.DEVIATIONS.get(program, []))
            print(f"[{program}: QEMU exit status {expected_status}; {entries} deviation entries match]",
                  file=sys.stderr)
            return 0
        expected, reasons = apply_deviations(program, expected)
        out, err, status = run_sim(args.sim, args.scenario, args.elf)
        return compare(program, expected, reasons, expected_status, out.splitlines(), status, err)
    except RunError as error:
        print(str(error))
        return 1


def objdump_problems(elf):
    out, err, status = run(["arm-none-eabi-objdump", "-d", str(elf)], "objdump")
    if status != 0:
        raise RunError(f"objdump failed on {elf}: {err.strip()}")
    markers = ("unpredictable", "undefined", "UNDEFINED")
    return [line.strip() for line in out.splitlines() if any(m in line for m in markers)]


if __name__ == "__main__":
    sys.exit(main())
