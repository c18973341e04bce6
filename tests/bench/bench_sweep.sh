#!/usr/bin/env bash
# Sweeps on the image: the cost of a case (1,000 cases of `run 1ms`, one
# worker), and the 421-offset key-press sweep over the step-3 picture read
# against the same 421 cases each run from power-on, with the same parallelism:
# wall times and whether the two outcome tables agree.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
image=${QOR_BENCH_IMAGE:-$here/../../build/stm32/bin/QOR.elf}
if [ ! -f "$image" ]; then
  echo "sweep: no image at $image (make stm32); skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/qor-card" demo "$work/card.img" > /dev/null
jobs=$(nproc)
now() { date +%s.%N; }
sim() { "$bin/qor-sim" --quiet --image "$image" --card "$work/card.img" --out "$work" "$@" > /dev/null; }

printf 'until console "key value 1 \\r\\n" timeout 15s\n' > "$work/prefix.scn"
{ cat "$work/prefix.scn"; printf 'sweep N from 1 to 1000 step 1 jobs 1\n  run 1ms\nend\n'; } > "$work/thousand.scn"
start=$(now); sim "$work/prefix.scn"; prefix=$(echo "$(now) - $start" | bc -l)
start=$(now); sim --sweep-out "$work/thousand.jsonl" "$work/thousand.scn" 2> /dev/null
swept=$(echo "$(now) - $start" | bc -l)
printf 'sweep: 1000 cases of run 1ms, jobs 1: %.3f s (the part before the sweep %.3f s), %.3f ms a case (goal 2 ms)\n' \
  "$swept" "$prefix" "$(echo "($swept - $prefix) * 1000 / 1000" | bc -l)"

to_step3='until console "key value 1 \r\n" timeout 15s
press step
until console "key value 2 \r\n"
press step'
body='  run {OFFSET}
  press mode for 20ms
  until console "key value 3 " timeout 10s'
printf '%s\nsweep OFFSET from 0ms to 420ms step 1ms jobs auto\n%s\nend\n' "$to_step3" "$body" > "$work/keys.scn"
start=$(now); sim --sweep-out "$work/keys.jsonl" "$work/keys.scn" 2> "$work/keys.summary"
swept=$(echo "$(now) - $start" | bc -l)
# Each case from power-on: the same lines with the one value, in a process of its own.
mkdir -p "$work/alone"
for ms in $(seq 0 420); do
  printf '%s\nsweep OFFSET in %sms jobs 1\n%s\nend\n' "$to_step3" "$ms" "$body" > "$work/alone/$ms.scn"
done
start=$(now)
seq 0 420 | xargs -P "$jobs" -I{} "$bin/qor-sim" --quiet --image "$image" --card "$work/card.img" --out "$work" \
  --sweep-out "$work/alone/{}.jsonl" "$work/alone/{}.scn" > /dev/null 2>&1
alone=$(echo "$(now) - $start" | bc -l)
python3 - "$work" "$swept" "$alone" "$jobs" <<'PY'
import json, sys
work, swept, alone, jobs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
def outcome(record):
    return (record["result"], record["line"], record["console"], tuple(record["streams"]), record["frame"])
def table(records):
    groups = {}
    for offset, record in records:
        groups.setdefault(outcome(record), []).append(offset)
    return sorted(groups.values())
swept_records = [(int(r["values"]["OFFSET"][:-2]), r) for r in map(json.loads, open(f"{work}/keys.jsonl"))]
alone_records = []
for ms in range(421):
    for line in open(f"{work}/alone/{ms}.jsonl"):
        alone_records.append((ms, json.loads(line)))
a, b = table(swept_records), table(alone_records)
print(f"sweep: 421 key presses over the step-3 read, jobs {jobs}: sweep {swept:.2f} s, "
      f"each from power-on {alone:.2f} s, {alone / swept:.2f}x (goal 2.5x)")
print(f"sweep: outcome tables {'agree' if a == b else 'DIFFER'}: {len(a)} outcome{'s' if len(a) != 1 else ''}, "
      + ", ".join(f"{len(g)} case{'s' if len(g) > 1 else ''}" for g in sorted(a, key=len, reverse=True)[:6]))
PY
