#!/usr/bin/env bash
# Simulator speed beside its goals, in one run: the built-in demo on the host
# build and on the image, touch mode on the resistive 16-bit build and on each
# capacitive build (virtual seconds per wall second; the rounds interleave the
# builds, each figure the median of the rounds), the peak memory of both demo
# runs, and host instructions per virtual second of the host build's demo and
# per executed guest instruction of the image's (callgrind, one run each).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/instructions.sh"
images=${QOR_IMAGE_DIR:-$bin/../../stm32/bin}
[ -f "$images/QOR.elf" ] || { echo "missing $images/QOR.elf (make bench builds the stm32 preset too)"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin/qor-card" demo "$out/card.img" > /dev/null
host_count=$(instructions "$bin/qor-sim" --card "$out/card.img" --out "$out/cg-host")
image_count=$(instructions "$bin/qor-sim" --image "$images/QOR.elf" --card "$out/card.img" --out "$out/cg-image" \
  --stats "$out/cg-image.json")
python3 - "$bin" "$images/QOR.elf" "$here/touch" "$out" "${QOR_BENCH_RUNS:-5}" "$host_count" "$image_count" <<'PY'
import json, os, statistics, subprocess, sys

bin_dir, image, touch_dir, out, rounds, host_count, image_count = sys.argv[1:8]
rounds = int(rounds)
card = os.path.join(out, "card.img")

def run(args, name):
    """Runs qor-sim-like `args`; its stats and its peak RSS in MB."""
    stats = os.path.join(out, name + ".json")
    process = subprocess.Popen(args + ["--out", os.path.join(out, name), "--stats", stats],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench_sim_speed: {' '.join(args)} failed:\n{error}")
    return json.load(open(stats)), usage.ru_maxrss / 1024

def demo(exe_args, name):
    stats, rss = run(exe_args + ["--card", card], name)
    return stats["speed_ratio"], rss

def touch_mode(exe, extra):
    a, _ = run([os.path.join(bin_dir, exe), os.path.join(touch_dir, "startup.scn")] + extra, exe + "-a")
    b, _ = run([os.path.join(bin_dir, exe), os.path.join(touch_dir, "touch_mode.scn")] + extra, exe + "-b")
    wall = b["wall_time_s"] - a["wall_time_s"]
    return (b["virtual_time_s"] - a["virtual_time_s"]) / wall if wall > 0 else float("inf")

sim = os.path.join(bin_dir, "qor-sim")
touch_builds = [("qor-sim-dt-fsmc16-rtp", "resistive", 20)]
for exe in ["qor-sim", "qor-sim-dt-fsmc16-gt911", "qor-sim-dt-fsmc8-gt911", "qor-sim-dt-qspi-ft6336",
            "qor-sim-dt-qspi-cst826", "qor-sim-dt-qspi-cst9220", "qor-sim-dt-qspi-icnt8952"]:
    if os.access(os.path.join(bin_dir, exe), os.X_OK):
        touch_builds.append((exe, "capacitive", 100))

figures = {"host": [], "image": [], "host_rss": [], "image_rss": []}
for exe, _, _ in touch_builds:
    figures[exe] = []
for _ in range(rounds):
    ratio, rss = demo([sim], "host")
    figures["host"].append(ratio)
    figures["host_rss"].append(rss)
    ratio, rss = demo([sim, "--image", image], "image")
    figures["image"].append(ratio)
    figures["image_rss"].append(rss)
    for exe, _, _ in touch_builds:
        figures[exe].append(touch_mode(exe, []))

median = {name: statistics.median(values) for name, values in figures.items()}
print(f"{rounds} rounds, builds interleaved; medians, min-max in brackets")
def line(label, name, goal, unit="x real time", at_most=False):
    values = figures[name]
    sign = "at most" if at_most else "at least"
    print(f"  {label:50s} {median[name]:7.1f} {unit} ({min(values):.1f}-{max(values):.1f}); goal {sign} {goal}")
line("demo, host build", "host", 100)
line("demo, image", "image", 40)
for exe, kind, goal in touch_builds:
    line(f"touch mode, {exe} ({kind})", exe, goal)
line("peak RSS, demo on the image", "image_rss", 32, "MB", at_most=True)
line("peak RSS, demo on the host build", "host_rss", 32, "MB", at_most=True)
if host_count.isdigit():
    virtual = json.load(open(os.path.join(out, "host.json")))["virtual_time_s"]
    print(f"  host build demo: {int(host_count) / 1e9:.2f} G host instructions, "
          f"{int(host_count) / virtual / 1e6:.0f} M per virtual second")
if image_count.isdigit():
    cpu = json.load(open(os.path.join(out, "cg-image.json")))["cpu"]
    executed = cpu["instructions"] - cpu["skipped_instructions"]
    print(f"  image demo: {int(image_count) / executed:.1f} host instructions per executed guest instruction "
          f"({int(image_count) / 1e9:.2f} G for {executed / 1e6:.1f} M); goal at most 30")
PY
