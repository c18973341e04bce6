#!/usr/bin/env bash
# Long runs of the fuzz targets under libFuzzer (clang, ASan + UBSan), built
# with the fuzz preset into build/fuzz.
# usage: run_libfuzzer.sh [SECONDS] [TARGET...]   (default 120 s each, every target)
#   FUZZ_JOBS=N   targets fuzzed at the same time (default 1)
#   FUZZ_FORKS=N  processes per target (libFuzzer -fork; default 1, one process)
# Each target starts from its seeds and its kept fixtures (tests/fixtures/<target>/);
# its corpus grows in build/fuzz/corpus/<target>/. New crashers land in
# build/fuzz/artifacts/<target>/: keep them in tests/fixtures/<target>/ as *.qfz.
# Prints, per target, the executions and the coverage of its grown corpus
# (edges and features, as libFuzzer counts them), and the crashers found.
set -euo pipefail
seconds=${1:-120}
shift || true
jobs=${FUZZ_JOBS:-1}
forks=${FUZZ_FORKS:-1}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzz
for knob in "SECONDS=$seconds" "FUZZ_JOBS=$jobs" "FUZZ_FORKS=$forks"; do
  case ${knob#*=} in '' | *[!0-9]* | 0) echo "run_libfuzzer.sh: ${knob%%=*} must be a whole number above 0, not '${knob#*=}'" >&2; exit 2 ;; esac
done

cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-6}" --target qor_fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for fuzzer in "$build"/bin/*_fuzzer; do targets+=("$(basename "$fuzzer" _fuzzer)"); done
fi
for target in "${targets[@]}"; do
  if [ ! -x "$build/bin/${target}_fuzzer" ]; then
    echo "run_libfuzzer.sh: no fuzz target '$target' (see $build/bin/*_fuzzer)" >&2
    exit 2
  fi
done

fuzz_one() {
  local target=$1
  local corpus=$build/corpus/$target artifacts=$build/artifacts/$target/ log=$build/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  "$build/bin/${target}_fuzz_seeds" "$corpus"
  local fork=()
  if [ "$forks" -gt 1 ]; then fork=(-fork="$forks"); fi
  # shellcheck disable=SC2046
  "$build/bin/${target}_fuzzer" "$corpus" "$root/tests/fixtures/$target" "${fork[@]}" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -close_fd_mask=3 \
    -artifact_prefix="$artifacts" -print_final_stats=1 $(cat "$build/bin/${target}_fuzzer.args") \
    > "$log" 2>&1 || true
  # Coverage in the same units whatever the mode: the grown corpus replayed once.
  # shellcheck disable=SC2046
  "$build/bin/${target}_fuzzer" "$corpus" -runs=0 -close_fd_mask=3 -artifact_prefix="$artifacts" \
    $(cat "$build/bin/${target}_fuzzer.args") \
    > "$build/logs/$target.coverage" 2>&1 || true
}

running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-14s %12s %8s %8s %s\n' target executions edges features crashers
for target in "${targets[@]}"; do
  log=$build/logs/$target.log
  # One process ends with its exact count; forked ones with the last progress line.
  # A log without a figure (a run that crashed at once) shows '?', not the end of the script.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
  cov=$(grep -o 'cov: [0-9]*' "$build/logs/$target.coverage" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$build/logs/$target.coverage" | tail -1 | cut -d' ' -f2 || true)
  crashers=$(find "$build/artifacts/$target" -type f | wc -l)
  printf '%-14s %12s %8s %8s %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashers"
  if [ "$crashers" -ne 0 ] || [ -z "$execs" ]; then status=1; fi
done
[ "$status" -eq 0 ] || echo "run_libfuzzer.sh: see $build/logs/ and $build/artifacts/" >&2
exit "$status"
