#!/usr/bin/env bash
# Touch figures: the virtual time one GT911 scan with one finger takes (from the
# I2C trace, decoded by sigrok-cli), the simulator's speed in touch mode on
# each touch selection (wall time of the touch-mode part alone), and the host
# instructions per virtual second of touch mode on two of them (callgrind).
set -euo pipefail
bin=$1
source "$(cd "$(dirname "$0")" && pwd)/instructions.sh"
here=$(cd "$(dirname "$0")" && pwd)/touch
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$bin/qor-sim" "$here/one_finger.scn" --out "$out" --vcd "$out/scan.vcd" --vcd-signals i2c > /dev/null 2> "$out/err" || {
  echo "touch run failed:"; cat "$out/err"; exit 1; }
sigrok-cli -I vcd -i "$out/scan.vcd" --protocol-decoder-samplenum \
  -P i2c:scl=scl:sda=sda:address_format=unshifted -A i2c=start:stop:address-read:address-write:data-read:data-write \
  > "$out/decoded"
python3 - "$out/decoded" <<'PY'
import sys
# "first-last i2c-1: text" lines; samples of the 100 ns trace.
events = []
for line in open(sys.argv[1]):
    span, _, text = line.strip().partition(" i2c-1: ")
    events.append((int(span.split("-")[0]), int(span.split("-")[1]), text))
# The scan that found one point: from the start of its status-address write
# to the stop after its status clear (81 4E 00 to BA).
for i, (_, _, text) in enumerate(events):
    if text == "Data read: 81":
        break
else:
    sys.exit("bench_touch: no status read of 0x81 in the trace")
# The last address write to BA ahead of the status read, with its start
# condition (the first scan after a probe has no start annotation of its own).
write = max(j for j in range(i) if events[j][2] == "Address write: BA")
start = write
if events[write - 1][2].startswith("Start") and events[write][0] - events[write - 1][0] < 200:
    start = write - 1
k = i
while not (events[k][2] == "Data write: 00" and events[k - 1][2] == "Data write: 4E"):
    k += 1
stop = next(j for j in range(k, len(events)) if events[j][2] == "Stop")
begin_sample = events[start][0]
end_sample = events[stop][1]
transactions = sum(1 for e in events[start:stop + 1] if e[2].startswith("Address"))
print(f"one GT911 scan with one finger: {(end_sample - begin_sample) / 10:.0f} us of virtual time, "
      f"{transactions} bus transactions")
PY

speed() {  # exe, extra args: prints the touch-mode speed
  local exe=$1; shift
  "$bin/$exe" "$here/startup.scn" --out "$out" --stats "$out/a.json" "$@" > /dev/null 2> "$out/err" || {
    echo "$exe start-up run failed:"; cat "$out/err"; exit 1; }
  "$bin/$exe" "$here/touch_mode.scn" --out "$out" --stats "$out/b.json" "$@" > /dev/null 2> "$out/err" || {
    echo "$exe touch-mode run failed:"; cat "$out/err"; exit 1; }
  python3 - "$exe $*" "$out/a.json" "$out/b.json" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[2:4])
virtual = b["virtual_time_s"] - a["virtual_time_s"]
wall = b["wall_time_s"] - a["wall_time_s"]
print(f"touch mode, {sys.argv[1].strip():28s}: {virtual:.1f} s virtual in {wall:.2f} s wall, "
      f"{virtual / wall if wall > 0 else float('inf'):.1f}x real time")
PY
}
for touch in gt911 ft6336 cst826 cst9220 icnt8952; do
  exe=qor-sim-dt-qspi-$touch
  [ -x "$bin/$exe" ] || exe=qor-sim
  speed "$exe"
done
speed qor-sim-dt-qspi-gt5688 --touch gt911
speed qor-sim-dt-qspi-rtp
speed qor-sim-dt-fsmc16-rtp

# Instructions of touch mode alone: the short run less the start-up.
touch_instructions() {  # exe
  local exe=$1 startup short
  startup=$(instructions "$bin/$exe" "$here/startup.scn" --out "$out")
  short=$(instructions "$bin/$exe" "$here/touch_short.scn" --out "$out")
  "$bin/$exe" "$here/startup.scn" --out "$out" --stats "$out/a.json" > /dev/null 2>&1
  "$bin/$exe" "$here/touch_short.scn" --out "$out" --stats "$out/b.json" > /dev/null 2>&1
  python3 - "$exe" "$startup" "$short" "$out/a.json" "$out/b.json" <<'PY'
import json, sys
exe, startup, short = sys.argv[1:4]
a, b = (json.load(open(p)) for p in sys.argv[4:6])
virtual = b["virtual_time_s"] - a["virtual_time_s"]
if startup.isdigit() and short.isdigit():
    print(f"touch mode, {exe:28s}: {(int(short) - int(startup)) / virtual / 1e6:.0f} M host instructions per virtual second")
else:
    print(f"touch mode, {exe:28s}: host instructions n/a")
PY
}
touch_instructions qor-sim
touch_instructions qor-sim-dt-fsmc16-rtp
