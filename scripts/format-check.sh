#!/usr/bin/env bash
# clang-format --dry-run -Werror with the root .clang-format over every C and
# C++ file git tracks, in JOBS processes. Prints the differences of the first
# file that is not formatted, then all such files; fails then.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-6}

command -v clang-format >/dev/null || {
  echo "format-check: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
}

# One file a process, each naming itself when it differs: the processes'
# diagnostics would interleave in one stream.
unformatted=$(git ls-files -z -- '*.c' '*.cpp' '*.h' |
  xargs -0 -r -P "$jobs" -n 1 sh -c 'clang-format --dry-run -Werror "$1" 2>/dev/null || echo "$1"' check | sort)

if [ -z "$unformatted" ]; then
  echo "format-check: $(git ls-files -- '*.c' '*.cpp' '*.h' | wc -l) files formatted"
  exit 0
fi
clang-format --dry-run -Werror "$(echo "$unformatted" | head -n 1)" 2>&1 | head -n 40 || true
echo "$unformatted"
echo "format-check: $(echo "$unformatted" | wc -l) files differ from .clang-format; clang-format -i FILE formats one" >&2
exit 1
