#!/usr/bin/env bash
# Display link efficiency (a full-screen fill on each link: bus writes per pixel
# against the protocol minimum, fill time against writes x cycle time) and the
# simulator's speed through the demo's steps on each link.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for exe in qor-sim qor-sim-dt-fsmc8-gt911 qor-sim-dt-fsmc16-gt911; do
  if [ ! -x "$bin/$exe" ]; then
    echo "bench: $bin/$exe is missing (build the host-release preset first)" >&2
    exit 1
  fi
done

# Link efficiency: one full-screen fill (demo step 1) on each link.
cat > "$work/fill.scn" <<'SCN'
until console "key value 1 \r\n" timeout 15s
SCN
# Simulator speed: the built-in demo's steps (fills, drawing, text, the
# self-test and touch mode) without its pictures, so PNG encoding stays out.
grep -v -e '^screenshot ' -e '^contact-sheet ' "$here/../../sim/front/demo.scn" > "$work/steps.scn"

echo "link efficiency: full-screen fill, 800 x 480 (fill time includes the console line written inside the stream)"
printf "%-8s %12s %12s %10s %9s %12s %12s %8s\n" link pixels bus_writes wr/pixel minimum fill_ms ideal_ms ratio
for pair in "qspi:qor-sim:4" "fsmc8:qor-sim-dt-fsmc8-gt911:2" "fsmc16:qor-sim-dt-fsmc16-gt911:1"; do
  IFS=: read -r link exe minimum <<<"$pair"
  "$bin/$exe" --stats "$work/$link.json" "$work/fill.scn" > /dev/null 2> "$work/$link.log"
  python3 - "$work/$link.json" "$link" "$minimum" <<'PY'
import json, sys
stats = json.load(open(sys.argv[1]))
d = stats["devices"]["display"]
writes, pixels, ns = d["stream_writes"], d["stream_pixels"], d["stream_ns"]
cycle_ns = 7 / 72e6 * 1e9  # ADDSET 1 + DATAST 4 + 2 HCLK at 72 MHz
ideal_ms = writes * cycle_ns / 1e6
print("%-8s %12d %12d %10.5f %9s %12.3f %12.3f %8.4f" % (
    sys.argv[2], pixels, writes, writes / pixels, sys.argv[3], ns / 1e6, ideal_ms, ns / 1e6 / ideal_ms))
PY
done

echo
echo "simulator speed: the demo's steps and touch mode, without the screenshots"
printf "%-8s %12s %12s %12s\n" link virtual_s wall_s speed_ratio
for pair in "qspi:qor-sim" "fsmc8:qor-sim-dt-fsmc8-gt911" "fsmc16:qor-sim-dt-fsmc16-gt911"; do
  IFS=: read -r link exe <<<"$pair"
  "$bin/$exe" --stats "$work/speed-$link.json" "$work/steps.scn" > /dev/null 2> "$work/speed-$link.log"
  python3 - "$work/speed-$link.json" "$link" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
print("%-8s %12.3f %12.3f %12.1f" % (sys.argv[2], s["virtual_time_s"], s["wall_time_s"], s["speed_ratio"]))
PY
done

