#!/usr/bin/env bash
# Cost growth: the ten demo steps walked 1, 2, 5 and 10 times after the
# start-up. Each round must cost the same host time (and instructions) as the
# first: nothing the board keeps may grow with the run.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/instructions.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin/qor-card" demo "$out/card.img" > /dev/null

rounds() {  # N: the start-up, then N rounds of the ten steps
  echo 'until console "key value 1 \r\n" timeout 15s'
  for _ in $(seq "$1"); do
    for step in 2 3 4 5 6 7 8 9 10 1; do
      echo "press step"
      echo "until console \"key value $step \\r\\n\""
    done
  done
}

printf "%-7s %10s %9s %16s %14s %16s\n" rounds virtual_s wall_s instructions wall_per_round instr_per_round
for n in 0 1 2 5 10; do
  rounds "$n" > "$out/r$n.scn"
  "$bin/qor-sim" "$out/r$n.scn" --card "$out/card.img" --stats "$out/r$n.json" > /dev/null 2> "$out/err" || {
    echo "growth run of $n rounds failed:"; cat "$out/err"; exit 1; }
  count=$(instructions "$bin/qor-sim" "$out/r$n.scn" --card "$out/card.img")
  python3 - "$out" "$n" "$count" <<'PY'
import json, sys
out, n, count = sys.argv[1], int(sys.argv[2]), sys.argv[3]
run, boot = json.load(open(f"{out}/r{n}.json")), json.load(open(f"{out}/r0.json"))
if n == 0:
    open(f"{out}/boot.count", "w").write(count)
    print(f"{'start':7s} {run['virtual_time_s']:10.3f} {run['wall_time_s']:9.3f} {count:>16s} {'':>14s} {'':>16s}")
else:
    boot_count = open(f"{out}/boot.count").read()
    wall = (run["wall_time_s"] - boot["wall_time_s"]) / n
    per = f"{(int(count) - int(boot_count)) / n:.0f}" if count.isdigit() and boot_count.isdigit() else "n/a"
    print(f"{n:<7d} {run['virtual_time_s']:10.3f} {run['wall_time_s']:9.3f} {count:>16s} {wall:14.3f} {per:>16s}")
PY
done
