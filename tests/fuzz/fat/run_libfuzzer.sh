#!/usr/bin/env bash
# Longer fuzzing of the FAT module with libFuzzer (clang, ASan + UBSan).
# usage: run_libfuzzer.sh [SECONDS]   (default 120)
# New crashers land in build/fuzz/fat/; keep them in tests/fixtures/fat/ as *.qfz.
set -euo pipefail
seconds=${1:-120}
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=$root/build/fuzz/fat
mkdir -p "$out/gen" "$out/corpus"
python3 "$root/tools/gbk/gen_cc936.py" "$out/gen/cc936_tables.h"

fat=$root/firmware/Libraries/fatfs
srcs=("$fat/ff.cpp" "$fat/ff_mkfs.cpp" "$fat/ff_strfunc.cpp" "$fat/cc936.cpp"
      "$root/tests/unit/fatfs/ram_disk.cpp" "$root/tests/fuzz/fat/fat_fuzz_target.cpp"
      "$root/tests/fuzz/fat/fat_fuzz_seeds.cpp")
flags=(-std=c++20 -g -O1 -Wall -Wextra -Werror -fno-omit-frame-pointer
       -I"$fat" -I"$root/firmware/BSP/FATFS" -I"$out/gen" -I"$root/tests/unit/fatfs")

clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${srcs[@]}" -o "$out/fat_fuzzer"
clang++ "${flags[@]}" -fsanitize=address,undefined \
  "${srcs[@]}" "$root/tests/fuzz/fat/fat_fuzz_seeds_main.cpp" -o "$out/fat_fuzz_seeds"
"$out/fat_fuzz_seeds" "$out/corpus"

"$out/fat_fuzzer" "$out/corpus" "$root/tests/fixtures/fat" \
  -max_total_time="$seconds" -max_len=262144 -timeout=20 -rss_limit_mb=4096 \
  -artifact_prefix="$out/" -print_final_stats=1
