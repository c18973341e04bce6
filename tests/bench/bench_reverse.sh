#!/usr/bin/env bash
# Reverse debugging on the demo, measured inside gdb-multiarch against
# qor-sim --image --gdb: the round trip of reverse-stepi and stepi at random
# moments of the last 10 s of virtual time (median and 95th percentile), a
# reverse-continue to a watchpoint 5 s back, and the memory the history holds
# for 60 s of the demo. Figures only.
set -euo pipefail
bin=$1
images=${QOR_IMAGE_DIR:-$bin/../../stm32/bin}
trips=${QOR_BENCH_TRIPS:-100}
command -v gdb-multiarch > /dev/null || { echo "gdb-multiarch missing (scripts/install-deps.sh installs it)"; exit 1; }
[ -f "$images/QOR.elf" ] || { echo "missing $images/QOR.elf (make bench builds the stm32 preset)"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gdb_port.sh
source "$here/gdb_port.sh"
out=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2> /dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
"$bin/qor-card" demo "$out/card.img" > /dev/null
# The demo, then the board left to itself until 60 s.
{ cat "$here/../../sim/front/demo.scn"; echo "run 60s"; } > "$out/demo.scn"

"$bin/qor-sim" --image "$images/QOR.elf" --card "$out/card.img" --gdb 0 --gdb-wait --out "$out" "$out/demo.scn" \
  > /dev/null 2> "$out/sim.err" &
sim_pid=$!
port=$(gdb_port "$out/sim.err") || { echo "$port"; exit 1; }
sleep 0.2
if grep -q "the history starts at the first moment the board can be saved" "$out/sim.err"; then
  echo "no figures: $(sed -n 's/.*gdb: the history starts at the first moment the board can be saved: //p' "$out/sim.err")"
  exit 0
fi

cat > "$out/bench.py" <<PY
import random, statistics, time
import gdb

TICKS_PER_SECOND = 999  # systime counts timer interrupts of 1.001 ms

def run(command):
    return gdb.execute(command, to_string=True)

def seconds_now():
    return float(run("monitor time").split()[2])

def continue_for(seconds):
    # "continue N" would skip the stop we stand at, not this breakpoint's hits.
    run("break TIM3_IRQHandler")
    run("ignore \$bpnum %d" % (int(seconds * TICKS_PER_SECOND) - 1))
    run("continue")
    run("delete")

random.seed(23)
# From main on: the startup code's copy and zeroing of RAM also write the flag.
run("break main")
run("continue")
run("delete")
# The mode key's press, then 5 s on: the watchpoint on the flag it set is 5 s back.
run("watch displaymode")
run("continue")
pressed = seconds_now()
run("delete")
continue_for(5)
present = seconds_now()
run("watch displaymode")
start = time.perf_counter()
run("reverse-continue")
back = time.perf_counter() - start
print("reverse-continue to a watchpoint %.2f s back: %.3f s" % (present - seconds_now(), back))
run("delete")
trips = []
for _ in range(${trips}):
    run("monitor goto %.6f" % (present - random.uniform(0.0, 10.0)))
    run("maintenance flush register-cache")
    start = time.perf_counter()
    run("reverse-stepi")
    run("stepi")
    trips.append(time.perf_counter() - start)
trips.sort()
print("reverse-stepi and stepi round trip in the last 10 s: median %.2f ms, 95th percentile %.2f ms (%d trips)"
      % (statistics.median(trips) * 1e3, trips[int(len(trips) * 0.95) - 1] * 1e3, len(trips)))
# Back to the present, then on to 60 s of virtual time.
run("monitor goto %.6f" % present)
run("maintenance flush register-cache")
continue_for(60 - present)
for line in run("monitor history").splitlines()[:2]:
    print("after %.1f s of the demo: %s" % (seconds_now(), line))
run("kill")
PY

gdb-multiarch -nx -batch -ex "set pagination off" -ex "set confirm off" -ex "target remote 127.0.0.1:$port" \
  -ex "source $out/bench.py" "$images/QOR.elf" 2>&1 | grep -E '^(reverse-|after )' || { cat "$out/sim.err"; exit 1; }
wait "$sim_pid" || true
sim_pid=
