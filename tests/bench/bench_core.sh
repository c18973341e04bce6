#!/usr/bin/env bash
# The Cortex-M3 core: our core beside QEMU's TCG on the same ELFs (a spin loop
# and a sort-and-search program, run to the same exit, interleaved, median of
# runs); host instructions per guest instruction under callgrind; guest
# instructions per second on a compute-bound program; the built-in demo on
# the ARM image beside the host build (virtual seconds per wall second, and
# the image's peak memory); and the virtual time of demo step 3 (a picture)
# and of the touch mode's full-screen fill on both, with the share the core's
# own cycles take (the host build charges no CPU time, only the bus).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/instructions.sh"
runs=${QOR_BENCH_RUNS:-5}
images=${QOR_IMAGE_DIR:-$bin/../../stm32/bin}
for file in "$bin/bench-compute.elf" "$bin/bench-spin.elf" "$bin/bench-sort.elf" "$images/QOR.elf"; do
  [ -f "$file" ] || { echo "missing $file (make bench builds the host-release and stm32 presets)"; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "run 600s" > "$out/run.scn"
"$bin/qor-card" demo "$out/card.img" > /dev/null

field() { python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(eval("s" + sys.argv[2]))' "$@"; }

qemu=$(command -v qemu-system-arm || true)
python3 - "$bin" "$out" "$runs" "$qemu" <<'PY'
import json, statistics, subprocess, sys, time
bin, out, runs, qemu = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True)
    return time.perf_counter() - start, result.stdout.strip(), result.returncode
for program in ("spin", "sort"):
    elf = f"{bin}/bench-{program}.elf"
    ours, peer, guest = [], [], 0
    for _ in range(runs):
        wall, text, status = timed([f"{bin}/qor-sim", "--image", elf, "--semihosting", f"{out}/run.scn",
                                    "--stats", f"{out}/{program}.json"])
        guest = json.load(open(f"{out}/{program}.json"))["cpu"]["instructions"]
        ours.append(wall)
        if qemu:
            peer_wall, peer_text, peer_status = timed(
                [qemu, "-M", "lm3s6965evb", "-nographic", "-monitor", "none", "-serial", "none",
                 "-semihosting-config", "enable=on,target=native", "-kernel", elf])
            if (peer_text, peer_status) != (text, status):
                sys.exit(f"{program}: QEMU ended with {peer_text!r} ({peer_status}), our core with {text!r} ({status})")
            peer.append(peer_wall)
    mine = guest / statistics.median(ours) / 1e6
    if peer:
        theirs = guest / statistics.median(peer) / 1e6
        print(f"{program}: our core {mine:.0f} M instructions/s, QEMU TCG {theirs:.0f} M, ratio {mine / theirs:.2f} "
              f"({guest} instructions, median of {runs} interleaved runs, wall time including start-up)")
    else:
        print(f"{program}: our core {mine:.0f} M instructions/s; QEMU TCG n/a (qemu-system-arm is not installed)")
PY

for program in spin sort compute; do
  count=$(instructions "$bin/qor-sim" --image "$bin/bench-$program.elf" --semihosting "$out/run.scn" \
    --stats "$out/callgrind-$program.json")
  if [ "$count" = n/a ]; then
    echo "$program: host instructions per guest instruction n/a (no valgrind, or QOR_BENCH_INSTRUCTIONS=0)"
  else
    guest=$(field "$out/callgrind-$program.json" '["cpu"]["instructions"]')
    python3 -c "import sys; h, g = int(sys.argv[1].replace(',', '')), int(sys.argv[2]); \
print(f'$program: {h / g:.1f} host instructions per guest instruction (callgrind, whole run)')" "$count" "$guest"
  fi
done

compute=()
for i in $(seq "$runs"); do
  "$bin/qor-sim" --image "$bin/bench-compute.elf" --semihosting "$out/run.scn" --stats "$out/compute.json" > /dev/null
  compute+=("$(field "$out/compute.json" '["cpu"]["instructions"] / s["wall_time_s"]')")
done

host=() image=() rss=()
for i in $(seq "$runs"); do
  "$bin/qor-sim" --card "$out/card.img" --out "$out/host" --console-log "$out/host.log" \
    --stats "$out/host.json" > /dev/null 2>&1
  host+=("$(field "$out/host.json" '["speed_ratio"]')")
  /usr/bin/env time -f %M -o "$out/rss" "$bin/qor-sim" --image "$images/QOR.elf" --card "$out/card.img" \
    --out "$out/image" --console-log "$out/image.log" --stats "$out/image.json" > /dev/null 2>&1
  image+=("$(field "$out/image.json" '["speed_ratio"]')")
  rss+=("$(tail -1 "$out/rss")")
done

python3 - "$out" "${compute[*]}" "${host[*]}" "${image[*]}" "${rss[*]}" <<'PY'
import json, statistics, sys
out, compute, host, image, rss = sys.argv[1], *[[float(x) for x in a.split()] for a in sys.argv[2:]]
def lines(name):
    return [(float(l[1:12]), l[14:].rstrip("\n")) for l in open(f"{out}/{name}.log") if l.startswith("[")]
def time_of(log, text, after=0.0):
    return next(t for t, line in log if line.startswith(text) and t >= after)
def step3(log):
    return time_of(log, "key value 3") - time_of(log, "key value 2")
def fill(log):
    clear = time_of(log, "CLEAR BLANK")
    return time_of(log, "cnt = 441", clear) - time_of(log, "cnt = 384000", clear)
h, i = lines("host"), lines("image")
cpu = json.load(open(f"{out}/image.json"))["cpu"]
print(f"compute-bound program: median {statistics.median(compute) / 1e6:.1f} M instructions per second "
      f"({len(compute)} runs, min {min(compute) / 1e6:.1f} M, max {max(compute) / 1e6:.1f} M)")
print(f"built-in demo: host build median {statistics.median(host):.1f}x real time, "
      f"image median {statistics.median(image):.1f}x ({len(image)} runs each)")
print(f"demo on the image: peak resident memory median {statistics.median(rss) / 1024:.1f} MB")
print(f"demo on the image: {cpu['instructions']} instructions, {cpu['cycles']} cycles, "
      f"CPI {cpu['cycles_per_instruction']:.2f}, {100 * cpu['skipped_instructions'] / cpu['instructions']:.0f} % "
      f"of the instructions in skipped idle passes")
for name, measure in (("demo step 3 (picture)", step3), ("touch-mode full-screen fill", fill)):
    host_s, image_s = measure(h), measure(i)
    print(f"{name}: host build {host_s * 1e3:.1f} ms, image {image_s * 1e3:.1f} ms of virtual time; "
          f"the core's own cycles take {100 * (1 - host_s / image_s):.0f} %")
PY
