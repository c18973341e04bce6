#!/usr/bin/env bash
# clang-tidy with the root .clang-tidy over every project source of a build's
# compile_commands.json (default build/host), in JOBS processes. Prints each
# finding once (a firmware source compiled for several configurations is
# checked in each of them), a count per check, and fails on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/host}
jobs=${JOBS:-6}

[ -f "$build/compile_commands.json" ] || {
  echo "lint: $build/compile_commands.json is missing (configure the host preset first)" >&2
  exit 2
}

command -v run-clang-tidy >/dev/null || {
  echo "lint: run-clang-tidy is missing (scripts/install-deps.sh installs clang-tidy)" >&2
  exit 2
}

sources="^$root/(firmware|sim|tests|tools)/"
# The sim layers' headers (and the firmware's host glue) are reached through the include folders in
# the build tree (sim/CMakeLists.txt); they are project headers all the same.
headers="^$root/((firmware|sim|tests|tools)/|.*/layers/[^/]+/(sim|tools|Libraries)/)"
log=$build/lint.log

# The host firmware is compiled with GCC-only options that clang's driver
# refuses; clang-tidy reads a copy of the database without them.
database=$(mktemp -d)
trap 'rm -rf "$database"' EXIT
python3 - "$build/compile_commands.json" "$database/compile_commands.json" <<'PY'
import json, re, sys
gcc_only = re.compile(r" -finstrument-functions-exclude-file-list=\S+")
entries = json.load(open(sys.argv[1]))
for entry in entries:
    if "command" in entry:
        entry["command"] = gcc_only.sub("", entry["command"])
    if "arguments" in entry:
        entry["arguments"] = [a for a in entry["arguments"] if not a.startswith("-finstrument-functions-exclude-file-list=")]
json.dump(entries, open(sys.argv[2], "w"))
PY
# run-clang-tidy's own status only says that some file failed; the log says why.
# It colours its output whatever the terminal; the log is kept plain.
run-clang-tidy -quiet -p "$database" -j "$jobs" -header-filter="$headers" "$sources" 2>&1 |
  sed -E 's/\x1b\[[0-9;]*m//g' >"$log" || true

findings=$(grep -E '^/.*:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings" | sed "s|^$root/||"
  echo "lint: $(echo "$findings" | wc -l) findings:"
  echo "$findings" | sed -E 's/.*\[([^],]+).*\]$/\1/' | sort | uniq -c | sort -rn
  exit 1
fi
checked=$(grep -c '^clang-tidy' "$log" || true)
if [ "$checked" -eq 0 ] || grep -qE '^Error|error:' "$log"; then
  cat "$log" >&2
  echo "lint: clang-tidy failed (log above, also in $log)" >&2
  exit 1
fi
echo "lint: no findings in $checked source files"
