#!/usr/bin/env bash
# Simulator speed on the built-in demo: virtual seconds per wall second, median of runs.
set -euo pipefail
bin=$1
runs=${QOR_BENCH_RUNS:-5}
out=$(mktemp -d)
ratios=()
for i in $(seq "$runs"); do
  "$bin/qor-sim" --out "$out" --stats "$out/stats.json" > /dev/null 2> "$out/stderr" || {
    echo "demo run failed:"; cat "$out/stderr"; exit 1; }
  ratios+=("$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s["speed_ratio"])' "$out/stats.json")")
done
python3 - "$out/stats.json" "${ratios[@]}" <<'PY'
import json, statistics, sys
stats = json.load(open(sys.argv[1]))
ratios = sorted(float(r) for r in sys.argv[2:])
print(f"demo scenario: {stats['virtual_time_s']:.3f} s of virtual time per run, {len(ratios)} runs")
print(f"speed: median {statistics.median(ratios):.1f}x real time (min {ratios[0]:.1f}x, max {ratios[-1]:.1f}x)")
print(f"skipped polls per run: {stats['skipped_polls']}, clock events: {stats['clock_events']}")
PY
rm -rf "$out"
