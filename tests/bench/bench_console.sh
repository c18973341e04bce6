#!/usr/bin/env bash
# `until console` over growing console output: host time per byte of 256 KiB,
# 512 KiB and 1 MiB of output without the awaited text (the same figure for
# each size when the wait is linear), and the instructions per byte.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/instructions.sh"
"$bin/console_bench"
none=$(instructions "$bin/console_bench" 0)
for bytes in 262144 1048576; do
  count=$(instructions "$bin/console_bench" "$bytes")
  if [[ $count == n/a || $none == n/a ]]; then
    echo "until console over $bytes bytes: instructions n/a"
  else
    echo "until console over $bytes bytes: $(( (count - none) / bytes )) host instructions per byte"
  fi
done
