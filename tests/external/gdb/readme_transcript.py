#!/usr/bin/env python3
"""The GDB transcript of README.md's "Debugging the image", checked against
what gdb-multiarch prints now, so that it cannot drift from the firmware:

  readme_transcript.py --readme README.md --sim QOR_SIM --card-tool QOR_CARD --image QOR.elf --gdb GDB --work DIR

The transcript is the code block of that section that starts with
"$ gdb-multiarch". Its "(gdb) " lines are run as they stand (a "#" comment
left out) against qor-sim --gdb-wait on the demo card, as the section's
command line starts it; the output of each must be the lines the README shows
under it, with the source folder written "...". With QOR_UPDATE_README=1 the
block is written anew from the run instead (look at the change, commit it).

Exit status 0 when the transcript matches (or was written), 1 otherwise."""

import argparse
import difflib
import os
import pathlib
import re
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True

from sim_process import SimProcess  # noqa: E402

GDB_TIMEOUT_S = 300
SECTION = "### Debugging the image"
PROMPT = "(gdb) "


def find_block(lines):
    """The first and one-past-last line of the transcript block (inside its fences)."""
    start = lines.index(SECTION)
    for i in range(start, len(lines)):
        if lines[i] == "```" and i + 1 < len(lines) and lines[i + 1].startswith("$ gdb-multiarch"):
            end = lines.index("```", i + 1)
            return i + 1, end
    raise SystemExit(f"no '$ gdb-multiarch' block under {SECTION!r}")


def command_of(line):
    """The GDB command of a "(gdb) " line, without its comment."""
    return re.sub(r"\s+#.*$", "", line[len(PROMPT):])


def run(args, commands, work):
    card = work / "card.img"
    subprocess.run([args.card_tool, "demo", str(card)], check=True, capture_output=True)
    sim = SimProcess(args.sim, args.image, "", work, ["--card", str(card), "--gdb-wait"])
    port = sim.port()
    script = ["set pagination off", "set confirm off"]
    for n, command in enumerate(commands):
        script.append(f"echo @@{n}\\n")
        script.append(command.replace("target remote :3333", f"target remote :{port}"))
    (work / "commands.gdb").write_text("\n".join(script) + "\n")
    done = subprocess.run([args.gdb, "-nx", "-batch", "-x", str(work / "commands.gdb"), args.image], cwd=work,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=GDB_TIMEOUT_S)
    status = sim.wait()
    if status != 0:
        raise SystemExit(f"qor-sim ended with {status} after the session:\n{sim.errors()}\n{done.stdout}")
    outputs = {}
    current = None
    for line in done.stdout.splitlines():
        marker = re.fullmatch(r"@@(\d+)", line)
        if marker:
            current = int(marker.group(1))
            outputs[current] = []
        elif current is not None:
            outputs[current].append(line.rstrip())
    return outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--readme", "--sim", "--card-tool", "--image", "--gdb", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    readme = pathlib.Path(args.readme)
    source = str(readme.resolve().parent)
    lines = readme.read_text().split("\n")
    begin, end = find_block(lines)
    block = lines[begin:end]
    prompts = [line for line in block if line.startswith(PROMPT)]
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    outputs = run(args, [command_of(line) for line in prompts], work)

    fresh = [block[0]]
    for n, line in enumerate(prompts):
        fresh.append(line)
        fresh += [out.replace(source, "...") for out in outputs.get(n, [])]
    if os.environ.get("QOR_UPDATE_README") == "1":
        readme.write_text("\n".join(lines[:begin] + fresh + lines[end:]))
        print(f"{readme}: transcript written from the run")
        return 0
    if fresh == block:
        return 0
    sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in block], [l + "\n" for l in fresh], "README.md",
                                               "gdb-multiarch now"))
    print("the README's transcript differs from the run: QOR_UPDATE_README=1 ctest -R Gdb.ReadmeTranscript "
          "writes it anew", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
