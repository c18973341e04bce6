#!/usr/bin/env python3
"""Bare-metal programs on qor-sim --image --semihosting, without a debugger:

  bare_metal.py --sim QOR_SIM --programs DIR --work DIR

Without a SCRIPT a program runs until it exits, however long that takes in
virtual time (the built-in demo's time-outs do not apply), and its status is
qor-sim's; a program whose core stops (a BKPT with no debugger) ends the run
with status 1 and the reason instead of running an idle board for ever; a
SCRIPT still decides how long the board runs, and --timeout bounds a run
without one.

Exit status 0 when every case holds, 1 otherwise (each failure named)."""

import argparse
import json
import pathlib
import shutil
import subprocess
import sys

RUN_TIMEOUT_S = 120

# name, program, scenario text (None: no SCRIPT), expected status, stdout part, stderr part, least virtual seconds
CASES = [
    ("runs-to-its-exit", "long_run.elf", None, 7, "slept through eight SysTick wraps", "exited with status 7", 16.0),
    ("stopped-core-ends-the-run", "semihosting.elf", None, 1, "before the breakpoint", "BKPT #1", 0.0),
    ("a-script-still-governs", "long_run.elf", "run 2s\n", 0, "", "", 2.0),
    ("timeout-bounds-it", "long_run.elf", None, 1, "", "more than 5 s of virtual time", 5.0),
]

EXTRA = {"timeout-bounds-it": ["--timeout", "5s"]}


def run_case(args, case):
    name, program, scenario, status, out_part, err_part, least_seconds = case
    work = pathlib.Path(args.work) / name
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    command = [args.sim, "--image", str(pathlib.Path(args.programs) / program), "--semihosting",
               "--out", str(work), "--stats", str(work / "stats.json"), *EXTRA.get(name, [])]
    if scenario is not None:
        (work / "run.scn").write_text(scenario)
        command.append(str(work / "run.scn"))
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return [f"{name}: no end within {RUN_TIMEOUT_S} s of wall time"]
    failures = []
    if done.returncode != status:
        failures.append(f"{name}: exit status {done.returncode}, expected {status}; stderr: {done.stderr.strip()}")
    if out_part not in done.stdout:
        failures.append(f"{name}: stdout lacks {out_part!r}: {done.stdout!r}")
    if err_part not in done.stderr:
        failures.append(f"{name}: stderr lacks {err_part!r}: {done.stderr!r}")
    stats = json.loads((work / "stats.json").read_text())
    if stats["virtual_time_s"] < least_seconds:
        failures.append(f"{name}: ended at {stats['virtual_time_s']} s of virtual time, before {least_seconds} s")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--programs", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    failures = [failure for case in CASES for failure in run_case(args, case)]
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
