#!/usr/bin/env python3
"""GDB's reverse commands on the firmware image (gdb-multiarch in batch mode
against qor-sim --image --gdb on the demo card), one session a case:

  reverse_session.py CASE --sim QOR_SIM --card-tool QOR_CARD --image QOR.elf --gdb GDB --nm NM --work DIR

steps:      reverse-stepi N times lands on the registers of each of the N
            forward steps before (info registers compared both ways).
breakpoint: reverse-continue stops at the earlier hits of a breakpoint, in
            turn, and the start of history gives GDB's "No more
            reverse-execution history".
watch:      a watchpoint on the display mode flag, set a while after the mode
            key's press, is found going back, in the key's interrupt handler.
finish:     reverse-finish from a function goes back to its call.
who-wrote:  monitor who-wrote names the timer handler's store to systime and
            the DMA channel's store into the FAT sector window.
trip:       5 s of virtual time back and forward again: the console and the
            screenshots are those of a run without a debugger.

Exit status 0 when every check holds, 1 otherwise (each failed check named)."""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True

from checks import Checks  # noqa: E402
from gdb_session import mark, run_gdb, sections, value  # noqa: E402
from sim_process import SimProcess  # noqa: E402

STEPS = 25
TRIP_S = 5
CASES = ["steps", "breakpoint", "watch", "finish", "who-wrote", "trip"]


def prefix(port):
    return ["set pagination off", "set confirm off", f"target remote 127.0.0.1:{port}"]


def registers(section):
    """name -> value of each `info registers` line in a section."""
    return dict(re.findall(r"^(\w+)\s+(0x[0-9a-f]+)", section, re.M))


def steps_commands(port):
    commands = prefix(port) + ["break run_step", "continue", "delete", mark("f0"), "info registers"]
    for i in range(1, STEPS + 1):
        commands += ["stepi", mark(f"f{i}"), "info registers"]
    for i in range(STEPS - 1, -1, -1):
        commands += ["reverse-stepi", mark(f"b{i}"), "info registers"]
    return commands + ["detach"]


def check_steps(parts, checks):
    forward = [registers(parts.get(f"f{i}", "")) for i in range(STEPS + 1)]
    checks.expect(all(len(r) >= 17 for r in forward), "info registers lists every register at each step")
    checks.expect(len({r.get("pc") for r in forward}) > STEPS // 2, "the forward steps move the pc")
    for i in range(STEPS - 1, -1, -1):
        back = registers(parts.get(f"b{i}", ""))
        checks.expect(back == forward[i], f"{STEPS - i} steps back the registers are those of forward step {i}: "
                      f"{sorted(set(back.items()) ^ set(forward[i].items()))}")


def breakpoint_commands(port):
    commands = prefix(port) + ["break run_step"]
    for i in range(3):
        commands += ["continue", mark(f"hit{i}"), "p systime"]
    # Marks go before the reverse commands: GDB prints the stop as the command's own output.
    for i in (1, 0):
        commands += [mark(f"back{i}"), "reverse-continue", "p systime"]
    return commands + [mark("begin"), "reverse-continue", "info symbol $pc", "delete", "detach"]


def check_breakpoint(parts, checks):
    hits = [value(parts.get(f"hit{i}", "")) for i in range(3)]
    checks.expect(all(hits) and len(set(hits)) == 3, f"three hits at three moments: {hits}")
    for i in (1, 0):
        section = parts.get(f"back{i}", "")
        checks.expect("run_step" in section, f"reverse-continue stops at the breakpoint: {section.strip()!r}")
        checks.expect(value(section) == hits[i], f"going back reaches hit {i}: systime {value(section)}, not {hits[i]}")
    begin = parts.get("begin", "")
    checks.expect("No more reverse-execution history." in begin, f"the start of history stops: {begin.strip()!r}")
    checks.expect("Reset_Handler" in begin, f"history starts at the reset vector: {begin.strip()!r}")


def watch_commands(port):
    return prefix(port) + [
        # From main on: the startup code's copy and zeroing of RAM also write the flag.
        "break main", "continue", "delete",
        "watch displaymode", "continue", mark("pressed"), "info symbol $pc", "p systime", "delete",
        # A while on: fifty timer interrupts.
        "break TIM3_IRQHandler", "ignore $bpnum 49", "continue", "delete", mark("later"), "p systime",
        "watch displaymode", mark("found"), "reverse-continue", "info symbol $pc", "p systime", "p displaymode",
        "delete", "detach"]


def check_watch(transcript, parts, checks):
    pressed, later, found = (parts.get(name, "") for name in ("pressed", "later", "found"))
    checks.expect("EXTI0_IRQHandler" in pressed, f"forward, the press changes the flag: {pressed.strip()!r}")
    checks.expect(value(later) and value(pressed) and int(value(later)) > int(value(pressed)),
                  f"the board ran on after the press: {value(pressed)} then {value(later)}")
    checks.expect("EXTI0_IRQHandler" in found, f"going back finds the store in the key's handler: {found.strip()!r}")
    found_values = re.findall(r"^\$\d+ = (.+)$", found, re.M)
    checks.expect(found_values[:1] == [value(pressed)],
                  f"at the moment of the press: systime {found_values[:1]}, not {value(pressed)}")
    checks.expect(transcript.count("Hardware watchpoint") >= 3, "GDB reports the watchpoint going back")


def finish_commands(port):
    return prefix(port) + ["break run_step", "continue", "delete", "stepi 40", mark("inside"), "bt 2",
                           mark("caller"), "reverse-finish", "bt 1", "detach"]


def frame_functions(section):
    """The function of each `#N ... in FUNCTION (` or `#N FUNCTION (` line of a backtrace."""
    return re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?([\w:()<>~ ]+?) \(", section, re.M)


def check_finish(parts, checks):
    inside, caller = frame_functions(parts.get("inside", "")), frame_functions(parts.get("caller", ""))
    checks.expect(len(inside) == 2 and inside[0] != inside[1], f"forty steps in, a call deep: {inside}")
    checks.expect(caller[:1] == inside[1:2],
                  f"reverse-finish runs back to the caller {inside[1:2]}: {parts.get('caller', '').strip()!r}")


def who_wrote_commands(port):
    return prefix(port) + ["break run_step", "continue", "continue", "delete",
                           'eval "monitor who-wrote 0x%x 4", (unsigned) &systime',
                           'eval "monitor who-wrote 0x%x 4", (unsigned) &fs.win[0]',
                           "monitor who-wrote 0xe0 4", "monitor who-wrote nowhere", "detach"]


def who_wrote_answers(transcript):
    """The answers of the four who-wrote commands, in order (GDB prints them on stderr, apart from the rest)."""
    return re.findall(r"^(?:0x[0-9a-f]+ last written .*|no store to .*|monitor who-wrote: .*)$", transcript, re.M)


def symbol_of(nm, image, address):
    """The function whose code holds `address`, from the image's symbol table."""
    best = None
    for line in subprocess.run([nm, "-n", str(image)], capture_output=True, text=True, check=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tT" and int(fields[0], 16) <= address:
            best = fields[2]
    return best


def check_who_wrote(transcript, nm, image, checks):
    answers = who_wrote_answers(transcript)
    checks.expect(len(answers) == 4, f"four answers: {answers}")
    systime, window, nothing, bad = (answers + ["", "", "", ""])[:4]
    core = re.search(r"by the core: pc (0x[0-9a-f]+), (\S+)", systime)
    checks.expect(core is not None, f"systime was last written by the core: {systime.strip()!r}")
    if core:
        checks.expect(symbol_of(nm, image, int(core.group(1), 16)) == "TIM3_IRQHandler",
                      f"by the timer's handler: pc {core.group(1)} in {symbol_of(nm, image, int(core.group(1), 16))}")
        checks.expect(core.group(2).startswith("str"), f"with a store instruction: {core.group(2)}")
    checks.expect(re.search(r"by DMA2 channel 4", window), f"the sector window was written by DMA: {window.strip()!r}")
    checks.expect("no store to" in nothing, "an address nobody wrote has no writer")
    checks.expect("expected an address" in bad and "'nowhere'" in bad, "a bad address is named")


def trip_commands(port):
    # systime counts timer interrupts of 1.001 ms.
    return prefix(port) + ["break run_step", "ignore $bpnum 3", "continue", "delete", mark("present"), "p systime",
                           f'eval "monitor goto %f", systime * 0.001001 - {TRIP_S}', "reverse-stepi",
                           mark("past"), "p systime", "monitor history", "continue", mark("end")]


def check_trip(transcript, parts, work, reference, checks):
    present, past = value(parts.get("present", "")), value(parts.get("past", ""))
    checks.expect(present and past and int(present) - int(past) >= TRIP_S * 998,
                  f"the board went {TRIP_S} s back: systime {present} then {past}")
    # GDB prints monitor answers on stderr, apart from the rest.
    checks.expect("in the past" in transcript, "monitor history says the board is in the past")
    failure = re.search(r"^qor-sim: the replay .*$", transcript, re.M)
    checks.expect(failure is None, f"going forward replays the recorded future: {failure.group(0) if failure else ''}")
    checks.expect("SIGTRAP" not in parts.get("past", ""), "the continue runs on to the scenario's end")
    console = (work / "stdout.txt").read_bytes()
    checks.expect(console == (reference / "console.txt").read_bytes(), "the console is that of a run without GDB")
    shots = sorted(p.name for p in reference.glob("*.png"))
    checks.expect(len(shots) > 5, f"the reference run took its screenshots: {shots}")
    for name in shots:
        checks.expect((work / name).exists() and (work / name).read_bytes() == (reference / name).read_bytes(),
                      f"{name} is the reference run's")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=CASES)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--card-tool", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--gdb", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    checks = Checks()
    card = work / "card.img"
    subprocess.run([args.card_tool, "demo", str(card)], check=True, capture_output=True)
    reference = work / "reference"
    if args.case == "trip":
        reference.mkdir()
        ref_card = reference / "card.img"
        shutil.copy(card, ref_card)
        with open(reference / "console.txt", "wb") as out:
            subprocess.run([args.sim, "--image", args.image, "--card", str(ref_card), "--out", str(reference),
                            "--quiet"], stdout=out, check=True, timeout=300)
    # The built-in demo scenario drives the board while GDB holds it.
    sim = SimProcess(args.sim, args.image, "", work, ["--gdb-wait", "--card", str(card)])
    commands = {"steps": steps_commands, "breakpoint": breakpoint_commands, "watch": watch_commands,
                "finish": finish_commands, "who-wrote": who_wrote_commands, "trip": trip_commands}[args.case]
    gdb_status, transcript = run_gdb(args.gdb, args.image, commands(sim.port()), work)
    status = sim.wait()
    parts = sections(transcript)
    if args.case == "steps":
        check_steps(parts, checks)
    elif args.case == "breakpoint":
        check_breakpoint(parts, checks)
    elif args.case == "watch":
        check_watch(transcript, parts, checks)
    elif args.case == "finish":
        check_finish(parts, checks)
    elif args.case == "who-wrote":
        check_who_wrote(transcript, args.nm, args.image, checks)
    else:
        check_trip(transcript, parts, work, reference, checks)
    checks.expect("Target remote does not support" not in transcript, "the stub offers reverse execution")
    checks.expect(gdb_status == 0, f"gdb exits with 0, not {gdb_status}")
    checks.expect(status == 0, f"the scenario finishes with status 0 after the detach, not {status}")
    if checks.failures:
        print(f"{args.case}: {len(checks.failures)} checks failed:", file=sys.stderr)
        for failure in checks.failures:
            print(f"  - {failure}", file=sys.stderr)
        print(f"transcript ({work / 'transcript.txt'}):\n{transcript}\nqor-sim stderr:\n{sim.errors()}", file=sys.stderr)
        return 1
    print(f"{args.case}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
