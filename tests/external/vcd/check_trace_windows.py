#!/usr/bin/env python3
"""Trace windows: `trace on|off` in a scenario and --vcd-from/--vcd-to give a
VCD that starts at the window with every level, marks closed groups x, and
holds no change outside; bad windows and groups are refused with one line.

usage: check_trace_windows.py QOR_SIM"""
import os
import subprocess
import sys
import tempfile


def fail(message):
    print("check_trace_windows: " + message, file=sys.stderr)
    sys.exit(1)


def body(path):
    """[(stamp, [lines])] after the header, and the identifiers by name."""
    ids, stamps, header = {}, [], True
    with open(path) as vcd:
        for line in vcd:
            line = line.strip()
            if header:
                words = line.split()
                if words[:1] == ["$var"]:
                    ids[words[4]] = words[3]
                header = line != "$enddefinitions $end"
            elif line.startswith("#"):
                stamps.append((int(line[1:]), []))
            else:
                stamps[-1][1].append(line)
    return stamps, ids


def run(sim, out, scenario, *options):
    path = os.path.join(out, "window.scn")
    with open(path, "w") as f:
        f.write(scenario)
    return subprocess.run([sim, path, "--out", out, *options], capture_output=True, text=True, timeout=120)


MS = 1_000_000  # stamps of 1 ns


def main():
    sim = sys.argv[1]
    with tempfile.TemporaryDirectory() as out:
        vcd = os.path.join(out, "t.vcd")
        # The scenario opens windows: the trace starts closed.
        done = run(sim, out, "run 30ms\ntrace on display\nrun 10ms\ntrace on\nrun 5ms\ntrace off display\nrun 5ms\n",
                   "--vcd", vcd, "--vcd-signals", "display,keys")
        if done.returncode != 0:
            fail(f"qor-sim exit {done.returncode}: {done.stderr}")
        stamps, ids = body(vcd)
        if stamps[0][0] != 30 * MS or stamps[0][1][0] != "$dumpvars":
            fail(f"the trace starts at {stamps[0][0]} with {stamps[0][1][:1]}, not at 30 ms with $dumpvars")
        if "x" + ids["key_mode"] not in stamps[0][1] or "1" + ids["lcd_cs"] not in stamps[0][1]:
            fail(f"at 30 ms the keys should read x and the display its levels: {stamps[0][1]}")
        keys_on = dict(stamps).get(40 * MS, [])
        if "1" + ids["key_mode"] not in keys_on and "0" + ids["key_mode"] not in keys_on:
            fail(f"the keys' levels at 40 ms: {keys_on}")
        closed = dict(stamps).get(45 * MS, [])
        if "x" + ids["lcd_cs"] not in closed or any(ids["key_mode"] in line for line in closed):
            fail(f"at 45 ms only the display should close: {closed}")
        display = {ids[n] for n in ids if n.startswith("lcd_")}
        late = [line for time, lines in stamps if time > 45 * MS for line in lines if line[1:].split()[-1] in display]
        if late or stamps[-1][0] != 50 * MS:
            fail(f"display changes after its window: {late[:4]}, last stamp {stamps[-1][0]}")

        # --vcd-from/--vcd-to: one window of the run.
        done = run(sim, out, "run 60ms\n", "--vcd", vcd, "--vcd-signals", "display", "--vcd-from", "20ms",
                   "--vcd-to", "25ms")
        if done.returncode != 0:
            fail(f"qor-sim exit {done.returncode}: {done.stderr}")
        stamps, ids = body(vcd)
        times = [time for time, _ in stamps]
        if times[0] != 20 * MS or 25 * MS not in times or any(20 * MS > t or (25 * MS < t < 60 * MS) for t in times):
            fail(f"stamps outside 20..25 ms: {times[:3]} ... {times[-3:]}")

        refused = [
            ("run 1ms\n", ["--vcd", vcd, "--vcd-from", "2s", "--vcd-to", "1s"], "--vcd-to must lie after --vcd-from"),
            ("run 1ms\n", ["--vcd-from", "1s"], "--vcd-from, --vcd-to and --vcd-wires-only need --vcd FILE"),
            ("run 1ms\n", ["--vcd", vcd, "--vcd-to", "soon"], "'soon'"),
            ("trace on spi\n", ["--vcd", vcd], "window.scn:1: unknown trace group 'spi'"),
            ("trace up\n", ["--vcd", vcd], "window.scn:1: expected: trace on|off [GROUPS]"),
            ("run 1ms\ntrace off sd\n", ["--vcd", vcd, "--vcd-signals", "i2c"],
             "window.scn:2: trace sd: group 'sd' is not in the trace (--vcd-signals)"),
        ]
        for scenario, options, said in refused:
            done = run(sim, out, scenario, *options)
            if done.returncode == 0 or said not in done.stderr:
                fail(f"{options} {scenario.strip()!r}: exit {done.returncode}, stderr {done.stderr.strip()!r}")
        # Without --vcd the windows have nothing to do.
        done = run(sim, out, "trace on\nrun 1ms\ntrace off\n")
        if done.returncode != 0:
            fail(f"trace without --vcd: exit {done.returncode}: {done.stderr}")
    print("ok: windows from the scenario and the options, and six refusals")


if __name__ == "__main__":
    main()
