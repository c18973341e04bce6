#!/usr/bin/env bash
# The Cortex-M3 core: host instructions per second on a compute-bound program;
# the built-in demo on the ARM image beside the host build (virtual seconds per
# wall second, median of runs); and the virtual time of demo step 3 (a picture)
# and of the touch mode's full-screen fill on both, with the share the core's
# own cycles take (the host build charges no CPU time, only the bus).
set -euo pipefail
bin=$1
runs=${QOR_BENCH_RUNS:-5}
images=${QOR_IMAGE_DIR:-$bin/../../stm32/bin}
for file in "$bin/bench-compute.elf" "$images/QOR.elf"; do
  [ -f "$file" ] || { echo "missing $file (make bench builds the host-release and stm32 presets)"; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "run 600s" > "$out/run.scn"
"$bin/qor-card" demo "$out/card.img" > /dev/null

field() { python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(eval("s" + sys.argv[2]))' "$@"; }

compute=()
for i in $(seq "$runs"); do
  "$bin/qor-sim" --image "$bin/bench-compute.elf" --semihosting "$out/run.scn" --stats "$out/compute.json" > /dev/null
  compute+=("$(field "$out/compute.json" '["cpu"]["instructions_per_wall_second"]')")
done

host=() image=()
for i in $(seq "$runs"); do
  "$bin/qor-sim" --card "$out/card.img" --out "$out/host" --console-log "$out/host.log" \
    --stats "$out/host.json" > /dev/null 2>&1
  host+=("$(field "$out/host.json" '["speed_ratio"]')")
  "$bin/qor-sim" --image "$images/QOR.elf" --card "$out/card.img" --out "$out/image" \
    --console-log "$out/image.log" --stats "$out/image.json" > /dev/null 2>&1
  image+=("$(field "$out/image.json" '["speed_ratio"]')")
done

python3 - "$out" "${compute[*]}" "${host[*]}" "${image[*]}" <<'PY'
import json, statistics, sys
out, compute, host, image = sys.argv[1], *[[float(x) for x in a.split()] for a in sys.argv[2:]]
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
print(f"demo on the image: {cpu['instructions']} instructions, {cpu['cycles']} cycles, "
      f"CPI {cpu['cycles_per_instruction']:.2f}, {100 * cpu['skipped_instructions'] / cpu['instructions']:.0f} % "
      f"of the instructions in skipped idle passes")
for name, measure in (("demo step 3 (picture)", step3), ("touch-mode full-screen fill", fill)):
    host_s, image_s = measure(h), measure(i)
    print(f"{name}: host build {host_s * 1e3:.1f} ms, image {image_s * 1e3:.1f} ms of virtual time; "
          f"the core's own cycles take {100 * (1 - host_s / image_s):.0f} %")
PY
