#!/usr/bin/env bash
# make bench: the simulator's figures, printed. $1 is the bin directory of the
# host-release build. Each section prints its own figures; none of them is a test.
set -euo pipefail
bin=${1:?usage: run.sh BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for section in "$here"/bench_*.sh; do
  echo "== $(basename "$section" .sh | sed 's/^bench_//')"
  bash "$section" "$bin"
done
