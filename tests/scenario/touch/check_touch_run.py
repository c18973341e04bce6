#!/usr/bin/env python3
"""Runs a qor-sim executable on a touch scenario and checks what the firmware
made of the fingers: the console's mark lines, the contention counter and,
when the board has a display model, the red squares in the frame buffer
(exactly the 21 x 21 squares around the marked points, nothing else red).

With --clamped, every `touch X Y` of touch mode is expected to be marked where
the main loop's clamp puts it (none for x = 0 or y = 0), each at least once,
and no other mark to appear; a touch before touch mode is expected to leave
no mark. --image runs the ARM image on the board's core instead."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

MARKS = ["x = 30 y = 30", "x = 770 y = 450"]
# Centres of the 21 x 21 red squares each run draws: the start-up point, then the marks.
START_SQUARE = (200, 200)
MARK_SQUARES = [(30, 30), (770, 450)]
RED = 0xF800
WIDTH, HEIGHT = 800, 480


def fail(message):
    print("check_touch_run: " + message, file=sys.stderr)
    sys.exit(1)


def red_pixels(dump_path):
    data = open(dump_path, "rb").read()
    if len(data) != WIDTH * HEIGHT * 2:
        fail(f"frame buffer dump of {len(data)} bytes, expected {WIDTH} x {HEIGHT} x 2")
    red = set()
    for i in range(0, len(data), 2):
        if data[i] | data[i + 1] << 8 == RED:
            red.add(((i // 2) % WIDTH, (i // 2) // WIDTH))
    return red


def squares(centres):
    return {(x, y) for cx, cy in centres for x in range(cx - 10, cx + 11) for y in range(cy - 10, cy + 11)}


def clamp(value, low, high):
    return max(low, min(high, value))


def clamped_marks(scenario_text):
    """The marks of the scenario's touch-mode touches: (x, y) clamped to the drawable area."""
    marks, touch_mode = [], False
    for line in scenario_text.splitlines():
        words = line.split("#")[0].split()
        if words[:2] == ["press", "mode"]:
            touch_mode = not touch_mode
        if words[:1] == ["touch"] and touch_mode:
            x, y = int(words[1]), int(words[2])
            if x != 0 and y != 0:
                marks.append((clamp(x, 30, 770), clamp(y, 30, 450)))
    return marks


# The broken slave's hold on SDA, swept over the GT911's point read: a finger
# latched in a report at 10 ms and lifted at 10.2 ms, then the line held from
# each offset on (every 20 us over the 4 ms the image's read takes), for a
# short and a long time. A hold that starts and ends while the controller
# sends a data byte reads as zero bits and cannot be told from data; the
# shortest hold here outlasts a whole data phase on both builds.
SWEEP_TOUCH = (600, 300)
SWEEP_OFFSETS_US = range(0, 4000, 20)
SWEEP_HOLDS_US = (300, 1500)


def stuck_sweep_scenario():
    lines = ['until console "key value 1 \\r\\n" timeout 15s', "press mode",
             'until console "x = 200 y = 200" timeout 2s', "run 50ms"]
    for hold in SWEEP_HOLDS_US:
        for offset in SWEEP_OFFSETS_US:
            lines += [f"touch {SWEEP_TOUCH[0]} {SWEEP_TOUCH[1]} for 10200us", f"run {offset}us" if offset else "",
                      "fault i2c stuck-low", f"run {hold}us", "fault i2c release", "run 40ms"]
    return "\n".join(line for line in lines if line) + "\n"


def run_sim(command_base, scenario_text, out):
    scenario = os.path.join(out, "scenario.scn")
    with open(scenario, "w") as f:
        f.write(scenario_text)
    return subprocess.run([command_base[0], scenario] + command_base[1:], capture_output=True, text=True,
                          timeout=600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("scenario")
    parser.add_argument("--touch", help="--touch MODEL for qor-sim")
    parser.add_argument("--no-touches", action="store_true",
                        help="the firmware cannot read this device: only the start-up point is marked")
    parser.add_argument("--expect-line", action="append", default=[],
                        help="a console line the run must print (for example the resistive rate line)")
    parser.add_argument("--clamped", action="store_true",
                        help="every touch-mode touch is marked at its clamped point, and nothing else")
    parser.add_argument("--image", help="the ARM image to run on the core (--image)")
    parser.add_argument("--stuck-sweep", action="store_true",
                        help="SCENARIO is ignored: SDA held at each offset of the point read; only the real touch marked")
    args = parser.parse_args()
    if args.image and not os.path.exists(args.image):
        fail(f"{args.image} is missing: build the stm32 preset (make test does)")

    with tempfile.TemporaryDirectory() as out:
        stats_path = os.path.join(out, "stats.json")
        command = [args.exe, "--out", out, "--stats", stats_path]
        if args.touch:
            command += ["--touch", args.touch]
        if args.image:
            command += ["--image", args.image]
        scenario_text = stuck_sweep_scenario() if args.stuck_sweep else open(args.scenario).read()
        global MARK_SQUARES
        if args.stuck_sweep:
            MARK_SQUARES = [SWEEP_TOUCH]
        if args.clamped:
            MARK_SQUARES = clamped_marks(scenario_text)
        # The frame buffer is checked when this qor-sim has a display model to dump.
        run = run_sim(command, scenario_text + "dump marks.rgb565\n", out)
        dumped = True
        if run.returncode == 2 and "unknown command 'dump'" in run.stderr:
            dumped = False
            run = run_sim(command, scenario_text, out)
        console = run.stdout
        marks = [line for line in console.splitlines() if line.startswith("x = ")]
        if run.returncode != 0:
            fail(f"{' '.join(command)}: exit {run.returncode}\n{run.stderr}")
        with open(stats_path) as f:
            stats = json.load(f)
        contention = stats["devices"]["gpio"]["contention_events"]
        if contention != 0 and not args.stuck_sweep:
            fail(f"{contention} contention events")
        red = red_pixels(os.path.join(out, "marks.rgb565")) if dumped else None
        expected_red = squares([START_SQUARE] + ([] if args.no_touches else MARK_SQUARES))
        if dumped and red != expected_red:
            fail(f"red pixels: {len(red)}, expected the {len(expected_red)} of the squares at "
                 f"{[START_SQUARE] + ([] if args.no_touches else MARK_SQUARES)}; "
                 f"extra {sorted(red - expected_red)[:5]}, missing {sorted(expected_red - red)[:5]}")
        frame_note = "frame buffer checked" if dumped else "frame buffer not checked: no display model in this build"

    for line in args.expect_line:
        if line not in console.splitlines():
            fail(f"console line {line!r} missing")
    if not marks or marks[0] != "x = 200 y = 200":
        fail(f"first mark should be the start-up point: {marks[:1]}")
    if args.no_touches:
        if len(marks) != 1:
            fail(f"no touch can be read, yet marks: {marks}")
        print(f"ok: no touches read; {stats['virtual_time_s']:.3f} s virtual in {stats['wall_time_s']:.3f} s; "
              + frame_note)
        return
    seen = [m for m in marks[1:]]
    if args.stuck_sweep:
        real = f"x = {SWEEP_TOUCH[0]} y = {SWEEP_TOUCH[1]}"
        wrong = sorted(set(m for m in seen if m != real))
        if wrong or not seen:
            fail(f"marks where nobody touched: {wrong}" if wrong else "the touch was never marked")
        print(f"ok: {len(seen)} marks of the real touch over {len(SWEEP_HOLDS_US) * len(SWEEP_OFFSETS_US)} "
              f"held lines ({contention} contention events); {frame_note}")
        return
    if args.clamped:
        expected = {f"x = {x} y = {y}" for x, y in MARK_SQUARES}
        if set(seen) != expected:
            fail(f"marks {sorted(set(seen))}, expected each of {sorted(expected)} and no other")
        print(f"ok: {len(seen)} marks at the {len(expected)} expected points; {frame_note}")
        return
    if not seen or seen[-1] != MARKS[1] or MARKS[0] not in seen:
        fail(f"marks {seen}, expected {MARKS[0]} lines, then {MARKS[1]} last (x = 0 not marked)")
    first_late = seen.index(MARKS[1])
    if any(m != MARKS[1] for m in seen[first_late:]) or any(m != MARKS[0] for m in seen[:first_late]):
        fail(f"unexpected marks: {seen}")
    print(f"ok: {len(seen)} marks; {frame_note}")


if __name__ == "__main__":
    main()
