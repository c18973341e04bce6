#!/usr/bin/env python3
"""The IDE launch configurations of .vscode/ run as the IDE would run them:

  launch_configs.py --source DIR --sim QOR_SIM --card-tool QOR_CARD --image QOR.elf --gdb GDB --work DIR

The task of tasks.json that the configurations start first is run (its
qor-sim command, with this build's qor-sim, a free port and no window), and
its end pattern must match the line qor-sim prints when its server listens.
Then each configuration of launch.json in turn: its GDB commands, in the
order its extension sends them, in gdb-multiarch batch mode: connect,
the launch commands, the run to `main`, then the reset commands, after which
the core must be at the reset handler. The configurations' port, program and
debugger must be the task's.

Exit status 0 when every check holds, 1 otherwise (each failed check named)."""

import argparse
import json
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True

from checks import Checks  # noqa: E402
from sim_process import SimProcess  # noqa: E402

GDB_TIMEOUT_S = 180


def qor_sim_arguments(task):
    """The words after qor-sim in the task's shell command."""
    words = shlex.split(task["command"].split("&&")[-1])
    return words[1:], words[0]


def gdb_commands(config, port, entry_checks):
    """What the configuration's extension sends to GDB, in its order, with the test's port."""
    if config["type"] == "cortex-debug":
        target = config["gdbTarget"].replace(":3333", f":{port}")
        commands = ["set pagination off", "set confirm off", f"target extended-remote {target}"]
        commands += config.get("overrideLaunchCommands", [])
        commands += config.get("postLaunchCommands", [])
        commands += [f"tbreak {config['runToEntryPoint']}", "continue"]
        reset = config["overrideResetCommands"]
    else:
        target = config["miDebuggerServerAddress"].replace(":3333", f":{port}")
        commands = ["set pagination off"] + [c["text"] for c in config.get("setupCommands", [])]
        commands += [f"target remote {target}"] + [c["text"] for c in config.get("postRemoteConnectCommands", [])]
        commands += [] if config.get("stopAtEntry") else ["continue"]
        reset = ["monitor reset halt"]
    return commands + entry_checks + reset + ["maintenance flush register-cache", "echo @@after-reset\\n",
                                              "info symbol $pc", "kill"]


def run_configuration(args, config, task_words, checks):
    name = config["name"]
    work = pathlib.Path(args.work) / re.sub(r"[^A-Za-z0-9]+", "-", name)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    workspace = str(pathlib.Path(args.source).resolve())
    program = config.get("executable", config.get("program", "")).replace("${workspaceFolder}", workspace)
    checks.expect(pathlib.Path(program).resolve() == pathlib.Path(args.image).resolve(),
                  f"{name}: debugs {program}, not the image the task serves ({args.image})")
    debugger = config.get("gdbPath", config.get("miDebuggerPath"))
    checks.expect(debugger == "gdb-multiarch", f"{name}: debugger {debugger}, not gdb-multiarch")
    address = config.get("gdbTarget", config.get("miDebuggerServerAddress", ""))
    checks.expect(address.endswith(":" + task_words[task_words.index("--gdb") + 1]),
                  f"{name}: connects to {address}, not the task's --gdb port")

    # The task's qor-sim, on this build's files: SimProcess adds --image, --gdb 0 and --out.
    extra = []
    words = iter(task_words)
    for word in words:
        if word in ("--image", "--gdb", "--out"):
            next(words)
        elif word == "--card":
            next(words)
            extra += ["--card", str(work.parent / "card.img")]
        elif word != "--window":
            extra.append(word)
    sim = SimProcess(args.sim, args.image, "", work, extra)
    port = sim.port()
    entry_checks = ["echo @@at-entry\\n", "info symbol $pc"]
    script = work / "commands.gdb"
    script.write_text("\n".join(gdb_commands(config, port, entry_checks)) + "\n")
    done = subprocess.run([args.gdb, "-nx", "-batch", "-x", str(script), program], cwd=work, capture_output=True,
                          text=True, timeout=GDB_TIMEOUT_S)
    transcript = done.stdout + done.stderr
    (work / "transcript.txt").write_text(transcript)
    sim.wait()
    at_entry = transcript.split("@@at-entry")[-1].split("@@after-reset")[0]
    after_reset = transcript.split("@@after-reset")[-1]
    checks.expect(done.returncode == 0, f"{name}: gdb exits with {done.returncode}:\n{transcript}")
    checks.expect("Protocol error" not in transcript and "Remote failure" not in transcript,
                  f"{name}: a protocol error:\n{transcript}")
    checks.expect(re.search(r"^main in section \.text", at_entry, re.M) is not None,
                  f"{name}: the run stops at main:\n{at_entry}")
    checks.expect(re.search(r"^Reset_Handler in section \.text", after_reset, re.M) is not None,
                  f"{name}: after the reset commands the core is at the reset handler:\n{after_reset}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--source", "--sim", "--card-tool", "--image", "--gdb", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    vscode = pathlib.Path(args.source) / ".vscode"
    launch = json.loads((vscode / "launch.json").read_text())
    tasks = {task["label"]: task for task in json.loads((vscode / "tasks.json").read_text())["tasks"]}
    checks = Checks()
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    subprocess.run([args.card_tool, "demo", str(work / "card.img")], check=True, capture_output=True)
    types = sorted(config["type"] for config in launch["configurations"])
    checks.expect(types == ["cortex-debug", "cppdbg"], f"one cortex-debug and one plain GDB configuration: {types}")
    for config in launch["configurations"]:
        task = tasks.get(config.get("preLaunchTask"))
        checks.expect(task is not None, f"{config['name']}: its preLaunchTask is in tasks.json")
        if task is None:
            continue
        task_words, program = qor_sim_arguments(task)
        checks.expect(program.endswith("/qor-sim"), f"the task runs qor-sim, not {program}")
        checks.expect(config.get("servertype", "external") == "external", f"{config['name']}: an external server")
        ends = task["problemMatcher"]["background"]["endsPattern"]
        checks.expect(re.search(ends, "qor-sim: gdb server on 127.0.0.1:3333 (target remote :3333)") is not None,
                      f"the task's end pattern {ends!r} matches qor-sim's server line")
        run_configuration(args, config, task_words, checks)
    for failure in checks.failures:
        print(failure, file=sys.stderr)
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
