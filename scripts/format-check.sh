#!/usr/bin/env bash
# clang-format --dry-run -Werror with the root .clang-format over every C and
# C++ file git tracks, in JOBS processes. Prints the first differences, the
# files that are not formatted and the command that formats them; fails then.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-6}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 -r -P "$jobs" -n 16 clang-format --dry-run -Werror 2>"$log"; then
  echo "format-check: $(git ls-files -- '*.c' '*.cpp' '*.h' | wc -l) files formatted"
  exit 0
fi

head -n 40 "$log"
files=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error: ' "$log" | cut -d: -f1 | sort -u)
if [ -z "$files" ]; then
  echo "format-check: clang-format failed (above)" >&2
  exit 1
fi
echo "$files"
echo "format-check: $(echo "$files" | wc -l) files differ from .clang-format; clang-format -i FILE formats one" >&2
exit 1
