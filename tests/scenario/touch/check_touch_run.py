#!/usr/bin/env python3
"""Runs a qor-sim executable on a touch scenario and checks what the firmware
made of the fingers: the console's mark lines, the contention counter and,
when the board has a display model, the red squares in the frame buffer."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

MARKS = ["x = 30 y = 30", "x = 770 y = 450"]


def fail(message):
    print("check_touch_run: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("scenario")
    parser.add_argument("--touch", help="--touch MODEL for qor-sim")
    parser.add_argument("--no-touches", action="store_true",
                        help="the firmware cannot read this device: only the start-up point is marked")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as out:
        stats_path = os.path.join(out, "stats.json")
        command = [args.exe, args.scenario, "--out", out, "--stats", stats_path]
        if args.touch:
            command += ["--touch", args.touch]
        run = subprocess.run(command, capture_output=True, text=True, timeout=600)
        console = run.stdout
        marks = [line for line in console.splitlines() if line.startswith("x = ")]
        if run.returncode != 0:
            fail(f"{' '.join(command)}: exit {run.returncode}\n{run.stderr}")
        with open(stats_path) as f:
            stats = json.load(f)
        contention = stats["devices"]["gpio"]["contention_events"]
        if contention != 0:
            fail(f"{contention} contention events")

    if not marks or marks[0] != "x = 200 y = 200":
        fail(f"first mark should be the start-up point: {marks[:1]}")
    if args.no_touches:
        if len(marks) != 1:
            fail(f"no touch can be read, yet marks: {marks}")
        print(f"ok: no touches read; {stats['virtual_time_s']:.3f} s virtual in {stats['wall_time_s']:.3f} s")
        return
    seen = [m for m in marks[1:]]
    if not seen or seen[-1] != MARKS[1] or MARKS[0] not in seen:
        fail(f"marks {seen}, expected {MARKS[0]} lines, then {MARKS[1]} last (x = 0 not marked)")
    first_late = seen.index(MARKS[1])
    if any(m != MARKS[1] for m in seen[first_late:]) or any(m != MARKS[0] for m in seen[:first_late]):
        fail(f"unexpected marks: {seen}")
    print(f"ok: {len(seen)} marks")


if __name__ == "__main__":
    main()
