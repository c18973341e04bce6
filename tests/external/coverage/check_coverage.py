#!/usr/bin/env python3
"""qor-sim --coverage on two images:

- branches.elf (branches.S): the tracefile is exactly branches.expected: every
  line, both outcomes of each conditional branch (taken, not taken, '-' where
  the branch never ran) and the functions; two runs merged with lcov -a count 2.
- the demo image on the demo card: the ten steps of run_step all ran (a step
  whose call was inlined: the first line of the function it calls).

usage: check_coverage.py QOR_SIM LCOV BRANCHES_ELF BRANCHES_SOURCE QOR_CARD DEMO_ELF DEMO_SOURCE"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(message):
    print("check_coverage: " + message, file=sys.stderr)
    sys.exit(1)


def run(command, what):
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        fail(f"{what}: exit {done.returncode}: {done.stderr[-2000:]}")
    return done


def records(path, source):
    """The record of `source`, without its TN line."""
    with open(path) as info:
        text = info.read()
    for record in text.split("end_of_record\n"):
        lines = [line for line in record.splitlines() if not line.startswith("TN:")]
        if lines and lines[0] == "SF:" + source:
            return lines + ["end_of_record"]
    fail(f"no record of {source} in {path}")


def main():
    sim, lcov, branches_elf, branches_source, qor_card, demo_elf, demo_source = sys.argv[1:8]
    with tempfile.TemporaryDirectory() as out:
        infos = []
        for attempt in range(2):
            info = os.path.join(out, f"branches{attempt}.info")
            run([sim, "--image", branches_elf, "--semihosting", "--out", out, "--coverage", info], "branches.elf")
            infos.append(info)
        with open(os.path.join(HERE, "branches.expected")) as expected_file:
            expected = expected_file.read().replace("@SOURCE@", branches_source).splitlines()
        found = records(infos[0], branches_source)
        if found != expected:
            for want, got in zip(expected, found):
                if want != got:
                    fail(f"branches.elf: {got!r} where {want!r} was expected")
            fail(f"branches.elf: {len(found)} lines where {len(expected)} were expected")

        merged = os.path.join(out, "merged.info")
        run([lcov, "--quiet", "--rc", "lcov_branch_coverage=1", "-a", infos[0], "-a", infos[1], "-o", merged], "lcov -a")
        lines = records(merged, branches_source)
        for want in ("DA:14,2", "DA:20,0", "BRDA:17,0,1,2", "FNDA:2,reset"):
            if want not in lines:
                fail(f"lcov -a of two runs lacks {want}: {lines}")

        card = os.path.join(out, "card.img")
        run([qor_card, "demo", card], "qor-card demo")
        demo = os.path.join(out, "demo.info")
        run([sim, "--image", demo_elf, "--card", card, "--out", out, "--coverage", demo], "the demo on the image")
        with open(demo_source) as source:
            text = source.read().splitlines()
        step_lines = [number + 2 for number, line in enumerate(text) if re.match(r"\s+case (10|[1-9]):$", line)]
        if len(step_lines) != 10:
            fail(f"{demo_source}: {len(step_lines)} step cases found, not ten")
        hits = {int(m.group(1)): int(m.group(2)) for m in
                (re.match(r"DA:(\d+),(\d+)$", line) for line in records(demo, demo_source)) if m}
        missed = []
        for line in step_lines:
            if line not in hits:
                # A call the compiler inlined has no code of its own: the callee's first line ran.
                callee = re.match(r"\s*(\w+)\(", text[line - 1])
                definition = [n + 1 for n, l in enumerate(text) if callee and re.match(rf"\w.* {callee.group(1)}\(", l)]
                line = definition[0] + 1 if definition else line
            if hits.get(line, 0) == 0:
                missed.append(line)
        if missed:
            fail(f"the demo's steps at {demo_source} lines {missed} did not run")
    print("ok: the branch program's records exactly, merged runs, the ten demo steps")


if __name__ == "__main__":
    main()
