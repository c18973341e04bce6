#!/usr/bin/env bash
# Simulator speed on the built-in demo with the demo card, as `make demo` runs
# it: virtual seconds per wall second, median of runs, and the host
# instructions of one run (callgrind).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/instructions.sh"
runs=${QOR_BENCH_RUNS:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin/qor-card" demo "$out/card.img" > /dev/null
ratios=()
for i in $(seq "$runs"); do
  "$bin/qor-sim" --card "$out/card.img" --out "$out" --stats "$out/stats.json" > /dev/null 2> "$out/stderr" || {
    echo "demo run failed:"; cat "$out/stderr"; exit 1; }
  ratios+=("$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s["speed_ratio"])' "$out/stats.json")")
done
count=$(instructions "$bin/qor-sim" --card "$out/card.img" --out "$out")
python3 - "$out/stats.json" "$count" "${ratios[@]}" <<'PY'
import json, statistics, sys
stats, count = json.load(open(sys.argv[1])), sys.argv[2]
ratios = sorted(float(r) for r in sys.argv[3:])
print(f"demo scenario: {stats['virtual_time_s']:.3f} s of virtual time per run, {len(ratios)} runs")
print(f"speed: median {statistics.median(ratios):.1f}x real time (min {ratios[0]:.1f}x, max {ratios[-1]:.1f}x)")
per_second = f" ({int(count) / stats['virtual_time_s'] / 1e6:.0f} M per virtual second)" if count.isdigit() else ""
print(f"host instructions per run: {count}{per_second}")
print(f"skipped polls per run: {stats['skipped_polls']}, clock events: {stats['clock_events']}")
PY
