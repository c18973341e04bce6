#!/usr/bin/env python3
"""gdb-multiarch in batch mode against qor-sim --image --gdb, its transcript checked:

  gdb_session.py demo --sim QOR_SIM --card-tool QOR_CARD --image QOR.elf --gdb GDB --work DIR
  gdb_session.py semihosting --sim QOR_SIM --image SEMIHOSTING.elf --gdb GDB --work DIR
  gdb_session.py window --sim QOR_SIM --image QOR.elf --gdb GDB --work DIR   (under an X server)

demo: the firmware image on the demo card. A breakpoint at the demo's step
function, the console up to there, the registers, systime across a continue
and across a halt of two wall seconds, a peripheral block read twice, a step
that does not enter a pending interrupt (and one that does with `monitor
step-irq on`), a watchpoint on the display mode flag that stops in the mode
key's interrupt handler after the scenario presses the key, `monitor reset`
and a detach after which the scenario sees the board start over and ends
with status 0.

semihosting: a program that prints through semihosting around a BKPT of its
own; the debugger stops at that BKPT only, and the run's exit status 3 comes
back as GDB's "exited with code 03".

window: the firmware image in qor-sim's window (real time), halted at its first
step: the window's title says "halted" and its virtual time stands still
while GDB holds the board; a kill ends the run, whose (empty) scenario had
finished, with status 0.

Exit status 0 when every check holds, 1 otherwise (each failed check named)."""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The sibling modules are imported from the source tree: leave no cache there.
sys.dont_write_bytecode = True

from checks import Checks  # noqa: E402
from sim_process import SimProcess  # noqa: E402

GDB_TIMEOUT_S = 180
# Wall time the board stays halted between two reads of systime.
HALT_WALL_S = 2
TIM3_IRQ = 29
NVIC_ISPR0 = 0xE000E200
USART1 = 0x40013800
TIM3_COUNTER_BLOCK = 0x40000420

DEMO_SCENARIO = """\
# The debugger's session: the first step (where it breaks), the mode key for
# its watchpoint, then the board started over by `monitor reset`.
until console "key value 1" timeout 30s
run 1s
press mode
until console "Run APP" timeout 60s
until console "key value 1" timeout 30s
"""

SEMIHOSTING_SCENARIO = "run 60s\n"
WINDOW_TITLE = "xdotool search --name '^qor-sim' getwindowname"


def mark(name):
    return f"echo @@{name}\\n"


def demo_commands(port, at_break):
    return [
        "set pagination off",
        "set confirm off",
        f"target remote 127.0.0.1:{port}",
        mark("attached"),
        "info registers",
        "break run_step",
        "continue",
        f"shell cp stdout.txt {at_break}",
        mark("systime-at-break"),
        "p systime",
        f"shell sleep {HALT_WALL_S}",
        mark("systime-after-halt"),
        "p systime",
        mark("usart-first"),
        f"x/4wx {USART1:#x}",
        mark("usart-second"),
        f"x/4wx {USART1:#x}",
        mark("tim3-first"),
        f"x/4wx {TIM3_COUNTER_BLOCK:#x}",
        mark("tim3-second"),
        f"x/4wx {TIM3_COUNTER_BLOCK:#x}",
        "delete",
        f"set var *(unsigned int *){NVIC_ISPR0:#x} = {1 << TIM3_IRQ:#x}",
        "stepi",
        mark("plain-step"),
        "p/x $xpsr & 0x1ff",
        "info symbol $pc",
        "monitor step-irq on",
        "stepi",
        mark("irq-step"),
        "p/x $xpsr & 0x1ff",
        "info symbol $pc",
        "monitor step-irq off",
        "watch displaymode",
        "continue",
        mark("watch"),
        "info symbol $pc",
        "p systime",
        "delete",
        "monitor reset",
        "maintenance flush register-cache",
        mark("after-reset"),
        "info symbol $pc",
        "detach",
    ]


def semihosting_commands(port):
    return [
        "set pagination off",
        "set confirm off",
        f"target remote 127.0.0.1:{port}",
        "continue",
        mark("stopped"),
        "info symbol $pc",
        "set var $pc = $pc + 2",
        "continue",
        mark("ended"),
    ]


def window_commands(port):
    return [
        "set pagination off",
        "set confirm off",
        f"target remote 127.0.0.1:{port}",
        "break run_step",
        "continue",
        # The title follows the board a few times a second.
        "shell sleep 0.5",
        f"shell {WINDOW_TITLE} > title-at-break.txt",
        f"shell sleep {HALT_WALL_S}",
        f"shell {WINDOW_TITLE} > title-later.txt",
        "kill",
    ]


def run_gdb(gdb, elf, commands, work):
    script = work / "commands.gdb"
    script.write_text("\n".join(commands) + "\n")
    done = subprocess.run([gdb, "-nx", "-batch", "-x", str(script), str(elf)], cwd=work, capture_output=True,
                          timeout=GDB_TIMEOUT_S)
    transcript = done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")
    (work / "transcript.txt").write_text(transcript)
    return done.returncode, transcript


def sections(transcript):
    """The transcript cut at the @@ marks: name -> the text after the mark, up to the next."""
    parts = re.split(r"^@@([\w-]+)$", transcript, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def value(section):
    """The value of the first `$N = VALUE` in a section."""
    match = re.search(r"^\$\d+ = (.+)$", section, re.M)
    return match.group(1).strip() if match else None


def memory_words(section):
    """The words of the first line of x output in a section."""
    for line in section.splitlines():
        if re.match(r"^0x[0-9a-f]+:", line):
            return re.findall(r"0x[0-9a-f]{8}", line.split(":", 1)[1])
    return []


def check_demo(transcript, parts, at_break_text, console, status, checks):
    attached = parts.get("attached", "")
    for register in ["r0", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"]:
        checks.expect(re.search(rf"^{register}\s+0x", attached, re.M), f"info registers lists {register}")
    checks.expect(re.search(r"^pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler", attached, re.M),
                  "the core waits at the reset handler")
    checks.expect("Breakpoint 1, " in transcript and "run_step" in transcript, "the breakpoint at run_step is hit")
    checks.expect(at_break_text == "Run APP\r\ngt11 success\r\n",
                  f"the console at the breakpoint is the start-up's two lines, not {at_break_text!r}")
    at_break = value(parts.get("systime-at-break", ""))
    after_halt = value(parts.get("systime-after-halt", ""))
    checks.expect(at_break is not None and at_break.isdigit() and int(at_break) > 0, f"systime at the break: {at_break}")
    checks.expect(at_break == after_halt, f"systime stands still over {HALT_WALL_S} s halted: {at_break} then {after_halt}")
    for block in ["usart", "tim3"]:
        first = memory_words(parts.get(f"{block}-first", ""))
        second = memory_words(parts.get(f"{block}-second", ""))
        checks.expect(len(first) == 4 and first == second, f"x/4wx of {block} twice alike: {first} {second}")
    plain = parts.get("plain-step", "")
    checks.expect(value(plain) == "0x0" and "run_step" in plain,
                  f"a step with TIM3 pending stays in Thread mode in run_step: {plain.strip()!r}")
    irq = parts.get("irq-step", "")
    checks.expect(value(irq) == f"{16 + TIM3_IRQ:#x}" and "TIM3_IRQHandler" in irq,
                  f"with step-irq on the step enters TIM3's handler: {irq.strip()!r}")
    checks.expect("Hardware watchpoint 2: displaymode" in transcript and "Old value = 0" in transcript and
                  "New value = 1" in transcript, "the watchpoint on displaymode reports 0 -> 1")
    watch = parts.get("watch", "")
    checks.expect("EXTI0_IRQHandler" in watch, f"the watchpoint stops in the mode key's handler: {watch.strip()!r}")
    later = value(watch)
    checks.expect(later is not None and at_break is not None and later.isdigit() and at_break.isdigit() and
                  int(later) > int(at_break), f"systime rises across a continue: {at_break} then {later}")
    checks.expect("board reset to its power-on state" in transcript, "monitor reset answers")
    checks.expect("Reset_Handler" in parts.get("after-reset", ""), "after monitor reset the core is at the reset handler")
    checks.expect("detached" in transcript, "gdb detaches")
    checks.expect(status == 0, f"the scenario finishes with status 0 after the detach, not {status}")
    first_step = console.find("key value 1")
    checks.expect(console.count("Run APP") == 2 and console.find("Run APP", first_step) > first_step,
                  "the console starts over with Run APP after monitor reset")


def check_semihosting(transcript, parts, console, status, checks):
    checks.expect("stop_here" in parts.get("stopped", ""), "the debugger stops at the program's own BKPT")
    checks.expect("exited with code 03" in parts.get("stopped", "") + parts.get("ended", "") or
                  "exited with code 03" in transcript, "the run's end is reported with its status 3")
    checks.expect(console == "before the breakpoint\nafter the breakpoint\n",
                  f"semihosting output around the stop, served and not reported: {console!r}")
    checks.expect(status == 3, f"qor-sim exits with the program's status 3, not {status}")


def check_window(work, status, checks):
    titles = [(work / name).read_text().strip() if (work / name).exists() else ""
              for name in ("title-at-break.txt", "title-later.txt")]
    for title in titles:
        checks.expect(title.endswith("| halted"), f"the window's title says halted: {title!r}")
    times = [re.search(r"\| ([0-9.]+) s \|", title) for title in titles]
    checks.expect(all(times) and times[0].group(1) == times[1].group(1),
                  f"the window's virtual time stands still while halted: {titles}")
    checks.expect(status == 0, f"a kill after the scenario's end exits with 0, not {status}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("session", choices=["demo", "semihosting", "window"])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--card-tool")
    parser.add_argument("--image", required=True)
    parser.add_argument("--gdb", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    checks = Checks()

    if args.session == "demo":
        card = work / "card.img"
        subprocess.run([args.card_tool, "demo", str(card)], check=True, capture_output=True)
        sim = SimProcess(args.sim, args.image, DEMO_SCENARIO, work, ["--gdb-wait", "--card", str(card)])
        at_break = work / "at_break.txt"
        gdb_status, transcript = run_gdb(args.gdb, args.image, demo_commands(sim.port(), at_break), work)
        status = sim.wait()
        at_break_text = at_break.read_bytes().decode("latin-1") if at_break.exists() else ""
        check_demo(transcript, sections(transcript), at_break_text, sim.stdout(), status, checks)
    elif args.session == "window":
        sim = SimProcess(args.sim, args.image, "", work, ["--gdb-wait", "--window"])
        gdb_status, transcript = run_gdb(args.gdb, args.image, window_commands(sim.port()), work)
        check_window(work, sim.wait(), checks)
    else:
        sim = SimProcess(args.sim, args.image, SEMIHOSTING_SCENARIO, work, ["--gdb-wait", "--semihosting"])
        gdb_status, transcript = run_gdb(args.gdb, args.image, semihosting_commands(sim.port()), work)
        status = sim.wait()
        check_semihosting(transcript, sections(transcript), sim.stdout(), status, checks)
    checks.expect(gdb_status == 0, f"gdb exits with 0, not {gdb_status}")

    if checks.failures:
        print(f"{args.session}: {len(checks.failures)} checks failed:", file=sys.stderr)
        for failure in checks.failures:
            print(f"  - {failure}", file=sys.stderr)
        print(f"transcript ({work / 'transcript.txt'}):\n{transcript}\nqor-sim stderr:\n{sim.errors()}", file=sys.stderr)
        return 1
    print(f"{args.session}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
