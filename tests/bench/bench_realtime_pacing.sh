#!/usr/bin/env bash
# Real-time pacing: 5 s of the board at the wall clock's pace (boot and delays);
# how closely virtual time follows and how much of a core it costs.
set -euo pipefail
bin=$1
out=$(mktemp -d)
printf 'run 5s\n' > "$out/five.scn"
TIMEFORMAT="%R %U %S"
times=$( { time "$bin/qor-sim" --realtime --out "$out" --stats "$out/stats.json" "$out/five.scn" \
             > /dev/null 2> "$out/stderr"; } 2>&1 ) || { echo "paced run failed:"; cat "$out/stderr"; exit 1; }
grep '^qor-sim: real time:' "$out/stderr" | sed 's/^qor-sim: //'
read -r wall user sys <<< "$times"
python3 -c 'import sys; w,u,s=map(float,sys.argv[1:]); print(f"cpu: {u+s:.3f} s over {w:.3f} s of wall time ({100*(u+s)/w:.1f}% of one core)")' \
  "$wall" "$user" "$sys"
rm -rf "$out"
