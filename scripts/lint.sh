#!/usr/bin/env bash
# clang-tidy with the root .clang-tidy over every project source of a build's
# compile_commands.json (default build/host), in JOBS processes, in two passes:
#  1. every compile entry (a firmware source is built for several
#     configurations and is checked in each), with every check but the static
#     analyzer's;
#  2. the static analyzer (clang-analyzer-*) on one entry per source: its
#     path-sensitive checks cost several times all the others together, and a
#     source's configurations differ only in a few macros.
# The slowest work starts first, so that no process waits at the end for one
# long file. Prints each finding once, a count per check, and fails on any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/host}
jobs=${JOBS:-6}

[ -f "$build/compile_commands.json" ] || {
  echo "lint: $build/compile_commands.json is missing (configure the host preset first)" >&2
  exit 2
}

command -v clang-tidy >/dev/null || {
  echo "lint: clang-tidy is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
}

# The sim layers' headers (and the firmware's host glue) are reached through the include folders in
# the build tree (sim/CMakeLists.txt); they are project headers all the same.
headers="^$root/((firmware|sim|tests|tools)/|.*/layers/[^/]+/(sim|tools|Libraries)/)"
log=$build/lint.log

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$SECONDS
python3 - "$root" "$build/compile_commands.json" "$work" "$jobs" "$headers" >"$log" <<'PY'
import concurrent.futures, json, os, re, subprocess, sys

root, database, work, jobs, headers = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
sources = re.compile("^" + re.escape(root) + "/(firmware|sim|tests|tools)/")

# The host firmware is compiled with GCC-only options that clang's driver refuses.
gcc_only = re.compile(r" -finstrument-functions-exclude-file-list=\S+")
entries = [e for e in json.load(open(database)) if sources.match(e["file"])]
for entry in entries:
    if "command" in entry:
        entry["command"] = gcc_only.sub("", entry["command"])
    if "arguments" in entry:
        entry["arguments"] = [a for a in entry["arguments"] if not a.startswith("-finstrument-functions-exclude-file-list=")]

# Pass 1 reads every entry, pass 2 the first entry of each source.
first = {}
for entry in entries:
    first.setdefault(entry["file"], entry)
for name, chosen in (("all", entries), ("one", list(first.values()))):
    os.makedirs(os.path.join(work, name))
    json.dump(chosen, open(os.path.join(work, name, "compile_commands.json"), "w"))

# Pass 2 turns off every family the root configuration turns on but the analyzer's,
# so that the analyzer checks left off there (and in folders' own files) stay off.
text = open(os.path.join(root, ".clang-tidy")).read()
listed = re.search(r"^Checks: >\n((?:  .*\n)+)", text, re.M).group(1)
enabled = [c.strip() for c in listed.replace("\n", "").split(",") if c.strip()]
others = ",".join("-" + c for c in enabled if not c.startswith("-") and not c.startswith("clang-analyzer-"))

entries_of = {}
for entry in entries:
    entries_of[entry["file"]] = entries_of.get(entry["file"], 0) + 1
tasks = [("one", f, others, os.path.getsize(f) * 8) for f in first]
tasks += [("all", f, "-clang-analyzer-*", os.path.getsize(f) * entries_of[f]) for f in first]
tasks.sort(key=lambda task: -task[3])

def check(task):
    name, source, checks, _ = task
    run = subprocess.run(["clang-tidy", "-p", os.path.join(work, name), "-quiet", "-checks=" + checks,
                          "-header-filter=" + headers, source], capture_output=True, text=True)
    return "clang-tidy pass %s %s (status %d)\n%s%s" % ("1" if name == "all" else "2", source, run.returncode,
                                                       run.stdout, run.stderr)

with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for output in pool.map(check, tasks):
        sys.stdout.write(output)
print("lint: %d sources, %d compile entries" % (len(first), len(entries)))
PY
seconds=$((SECONDS - start))

findings=$(grep -E '^/.*:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings" | sed "s|^$root/||"
  echo "lint: $(echo "$findings" | wc -l) findings:"
  echo "$findings" | sed -E 's/.*\[([^],]+).*\]$/\1/' | sort | uniq -c | sort -rn
  exit 1
fi
summary=$(tail -n 1 "$log")
if ! grep -q '^lint: [0-9]* sources' <<<"$summary" || grep -qE '^Error|error:|\(status [1-9]' "$log"; then
  cat "$log" >&2
  echo "lint: clang-tidy failed (log above, also in $log)" >&2
  exit 1
fi
echo "lint: no findings in ${summary#lint: } (the analyzer on one entry of each source), in $seconds s"
