#!/usr/bin/env bash
# The GDB server: the memory transfer rate of a 64 KB `dump binary memory` of
# SRAM, and the round trip of `stepi` (a loop of 1,000 steps; again with GDB
# reading code from the ELF file, `set trust-readonly-sections on`), measured
# inside gdb-multiarch against qor-sim --image --gdb; median of runs.
set -euo pipefail
bin=$1
runs=${QOR_BENCH_RUNS:-5}
images=${QOR_IMAGE_DIR:-$bin/../../stm32/bin}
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
echo "run 600s" > "$out/run.scn"

for i in $(seq "$runs"); do
  "$bin/qor-sim" --image "$images/QOR.elf" --gdb 0 --gdb-wait --out "$out" "$out/run.scn" \
    > /dev/null 2> "$out/sim.err" &
  sim_pid=$!
  port=$(gdb_port "$out/sim.err") || { echo "$port"; exit 1; }
  gdb-multiarch -nx -batch \
    -ex "target remote 127.0.0.1:$port" \
    -ex "python import time; start = time.perf_counter()" \
    -ex "dump binary memory $out/sram.bin 0x20000000 0x20010000" \
    -ex "python print('dump %.6f' % (time.perf_counter() - start))" \
    -ex "python start = time.perf_counter(); [gdb.execute('stepi', to_string=True) for _ in range(1000)]; print('stepi %.6f' % (time.perf_counter() - start))" \
    -ex "set trust-readonly-sections on" \
    -ex "python start = time.perf_counter(); [gdb.execute('stepi', to_string=True) for _ in range(1000)]; print('trusted %.6f' % (time.perf_counter() - start))" \
    -ex "kill" "$images/QOR.elf" 2> /dev/null | grep -E '^(dump|stepi|trusted) ' >> "$out/figures"
  wait "$sim_pid" || true
  sim_pid=
  [ "$(stat -c %s "$out/sram.bin")" = 65536 ] || { echo "the dump has $(stat -c %s "$out/sram.bin") bytes, not 65536"; exit 1; }
done

python3 - "$out/figures" <<'PY'
import statistics, sys
figures = {"dump": [], "stepi": [], "trusted": []}
for line in open(sys.argv[1]):
    name, seconds = line.split()
    figures[name].append(float(seconds))
dump = statistics.median(figures["dump"])
print(f"dump binary memory of 64 KB SRAM: median {dump * 1e3:.1f} ms, {64 / dump / 1024:.1f} MB/s "
      f"({len(figures['dump'])} runs, min {min(figures['dump']) * 1e3:.1f} ms, max {max(figures['dump']) * 1e3:.1f} ms)")
for name, label in (("stepi", "stepi round trip"), ("trusted", "stepi with trust-readonly-sections on")):
    loops = figures[name]
    print(f"{label}: median {statistics.median(loops) / 1000 * 1e6:.0f} us a step over 1000 steps "
          f"({len(loops)} runs, min {min(loops):.3f} s, max {max(loops):.3f} s a loop)")
PY
