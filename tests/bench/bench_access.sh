#!/usr/bin/env bash
# Per-access costs: host instructions (callgrind, repeatable) and nanoseconds
# (wall clock, on this machine as it is) of an FSMC pixel write, a polled timer
# read, a bit-band GPIO write and an SRAM load on the core.
set -euo pipefail
bin=$1
n=${QOR_BENCH_ACCESSES:-2000000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
declare -A function=([pixel]=pixel_writes [timer]=timer_reads [bitband]=bitband_writes [sram-load]=core_loads)
for mode in pixel timer bitband sram-load; do
  line=$("$bin/access_bench" "$mode" "$n")
  if command -v valgrind > /dev/null; then
    count=$([ "$mode" = sram-load ] && echo 0 || echo "$((n / 10))")
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect="*${function[$mode]}*" \
      "$bin/access_bench" "$mode" "$count" > "$out/run" 2> /dev/null
    total=$(grep -m1 '^summary:' "$out/cg" | awk '{print $2}')
    if [ "$mode" = sram-load ]; then
      accesses=$(grep -o '([0-9]* instructions' "$out/run" | tr -dc 0-9)
      echo "$line; $(python3 -c "print(f'{$total / $accesses:.1f}')") host instructions per instruction"
    else
      echo "$line; $(python3 -c "print(f'{$total / $count:.1f}')") host instructions per access"
    fi
  else
    echo "$line"
  fi
done
