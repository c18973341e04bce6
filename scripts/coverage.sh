#!/usr/bin/env bash
# Coverage of the delivered image: the built-in demo and the scenario files of
# tests/scenario run on it with --coverage, one tracefile each, merged with
# lcov -a into OUT/all.info, the firmware's files of it in OUT/coverage.info,
# written as HTML into OUT/html by genhtml.
# A scenario that fails (some check a fault on purpose) still counts what ran.
# usage: scripts/coverage.sh BIN_DIR IMAGE.elf OUT_DIR
set -euo pipefail

bin=$1
image=$2
out=$3
[ -f "$image" ] || { echo "coverage: no image $image (make stm32)" >&2; exit 1; }
mkdir -p "$out/runs" "$out/scratch"
rm -f "$out"/runs/*.info
"$bin/qor-card" demo "$out/scratch/card.img" >/dev/null

run() {
  local name=$1
  shift
  if ! "$bin/qor-sim" --image "$image" --card "$out/scratch/card.img" --out "$out/scratch" "$@" \
      --coverage "$out/runs/$name.info" >"$out/scratch/$name.log" 2>&1; then
    echo "coverage: $name ended with a failure (its tracefile counts)" >&2
  fi
  [ -s "$out/runs/$name.info" ] || { echo "coverage: $name wrote no tracefile: $out/scratch/$name.log" >&2; exit 1; }
}

run demo
for scenario in tests/scenario/*/*.scn; do
  name=$(basename "$(dirname "$scenario")")_$(basename "$scenario" .scn)
  # A fresh card per run: none sees what another wrote.
  "$bin/qor-card" demo "$out/scratch/card.img" >/dev/null
  run "$name" "$scenario"
done

merge=()
for info in "$out"/runs/*.info; do merge+=(-a "$info"); done
lcov --quiet --rc lcov_branch_coverage=1 "${merge[@]}" -o "$out/all.info"
# The firmware's own sources; the toolchain's libraries have no sources here.
lcov --quiet --rc lcov_branch_coverage=1 --extract "$out/all.info" "$PWD/firmware/*" -o "$out/coverage.info"
genhtml --quiet --branch-coverage --demangle-cpp --output-directory "$out/html" "$out/coverage.info"
lcov --rc lcov_branch_coverage=1 --summary "$out/coverage.info" 2>&1 | grep -E "lines|functions|branches"
echo "coverage: report in $out/html/index.html"
