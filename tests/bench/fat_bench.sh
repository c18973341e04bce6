#!/usr/bin/env bash
# FAT module figures: sectors read per 800x480 picture read bottom-up as the
# viewer does (against the 2250 sectors its pixels fill), and read/write
# throughput on a RAM disk. Builds the bench optimised on its own (the
# host-release build has no tests). $1, the bin directory, is not needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build/bench/fat
mkdir -p "$out/gen"
python3 "$root/tools/gbk/gen_cc936.py" "$out/gen/cc936_tables.h"
fat=$root/firmware/Libraries/fatfs
g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Werror \
  -I"$fat" -I"$root/firmware/BSP/FATFS" -I"$out/gen" -I"$root/tests/unit/fatfs" \
  "$fat/ff.cpp" "$fat/ff_dir.cpp" "$fat/ff_fat.cpp" "$fat/ff_file.cpp" "$fat/ff_volume.cpp" "$fat/ff_mkfs.cpp" "$fat/ff_strfunc.cpp" "$fat/cc936.cpp" \
  "$root/tests/unit/fatfs/ram_disk.cpp" "$root/tests/bench/fat/fat_bench.cpp" \
  -lbenchmark -lpthread -o "$out/fat_bench"
"$out/fat_bench" --benchmark_min_time="${QOR_FAT_BENCH_MIN_TIME:-0.5}" --benchmark_counters_tabular=true
