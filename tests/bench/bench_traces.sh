#!/usr/bin/env bash
# What a bus trace costs: the built-in demo's speed without a trace and with the
# display (and sd) groups traced, and the size of a display trace of one
# full-screen fill on each link.
set -euo pipefail
bin=$1
runs=${QOR_BENCH_RUNS:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin/qor-card" demo "$out/card.img" > /dev/null

demo_speed() {  # label, then qor-sim's trace options
  local label=$1
  shift
  local ratios=() size=0
  for _ in $(seq "$runs"); do
    "$bin/qor-sim" --card "$out/card.img" --out "$out" --stats "$out/stats.json" "$@" > /dev/null 2> "$out/stderr" || {
      echo "demo run failed:"; cat "$out/stderr"; exit 1; }
    ratios+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["speed_ratio"])' "$out/stats.json")")
    if [ -f "$out/trace.vcd" ]; then size=$(stat -c %s "$out/trace.vcd"); rm "$out/trace.vcd"; fi
  done
  python3 - "$label" "$size" "${ratios[@]}" <<'PY'
import statistics, sys
label, size, ratios = sys.argv[1], int(sys.argv[2]), sorted(float(r) for r in sys.argv[3:])
trace = f", trace {size / 1e6:.0f} MB" if size else ""
print(f"demo {label}: median {statistics.median(ratios):.1f}x real time "
      f"(min {ratios[0]:.1f}x, max {ratios[-1]:.1f}x, {len(ratios)} runs){trace}")
PY
}

demo_speed "without a trace"
demo_speed "with --vcd-signals display" --vcd "$out/trace.vcd" --vcd-signals display
demo_speed "with --vcd-signals display,sd" --vcd "$out/trace.vcd" --vcd-signals display,sd

echo 'until console "key value 1" timeout 20s' > "$out/fill.scn"
for sim in qor-sim qor-sim-dt-fsmc8-gt911 qor-sim-dt-fsmc16-gt911; do
  [ -x "$bin/$sim" ] || continue
  link=$("$bin/$sim" --help | sed -n 's/^firmware: .*link \([a-z0-9]*\),.*/\1/p')
  "$bin/$sim" "$out/fill.scn" --out "$out" --vcd "$out/fill.vcd" --vcd-signals display > /dev/null 2> "$out/stderr" || {
    echo "fill run failed:"; cat "$out/stderr"; exit 1; }
  echo "display trace of start-up and the 800 x 480 fill, $link link ($sim): $(( $(stat -c %s "$out/fill.vcd") / 1000000 )) MB"
  rm "$out/fill.vcd"
done
