#!/usr/bin/env bash
# Demo step 3 (a full-screen picture from the card) in virtual time, against
# its limit: the link's time for 384000 pixels plus the card's for 1,152,000
# bytes at 12 MB/s. Also the sectors the picture took from the card.
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/qor-card" demo "$work/card.img" > /dev/null

cat > "$work/step3.txt" <<'SCENARIO'
until console "key value 1 \r\n" timeout 15s
press step for 20ms
until console "key value 2 \r\n"
press step for 20ms
until console "key value 3 \r\n"
SCENARIO
printf 'until console "key value 1 \\r\\n" timeout 15s\npress step for 20ms\nuntil console "key value 2 \\r\\n"\npress step for 20ms\n' > "$work/to-step2.txt"

for sim in qor-sim qor-sim-dt-fsmc16-gt911; do
  [ -x "$bin/$sim" ] || continue
  "$bin/$sim" --card "$work/card.img" --out "$work" --stats "$work/before.json" "$work/to-step2.txt" > /dev/null 2>&1
  "$bin/$sim" --card "$work/card.img" --out "$work" --stats "$work/after.json" --console-log "$work/console.log" \
    --link-log "$work/link.log" "$work/step3.txt" > /dev/null 2>&1
  python3 - "$sim" "$work" <<'PY'
import json, re, sys
sim, work = sys.argv[1], sys.argv[2]
console = open(f"{work}/console.log").read().splitlines()
def time_of(text):
    for line in console:
        if text in line:
            return float(line[1:12])
    raise SystemExit(f"{sim}: '{text}' not in the console log")
step2_end = time_of("key value 2 ")
step3_end = time_of("key value 3 ") - 10 * 625 / 72e6   # the line's first character takes one frame
# The step starts with its window command, the first 0x2A after step 2.
start = None
for line in open(f"{work}/link.log"):
    fields = line.split()
    if len(fields) > 2 and fields[1] == "cmd" and fields[2] == "2A" and float(fields[0]) > step2_end:
        start = float(fields[0]); break
if start is None:
    raise SystemExit(f"{sim}: no window command after step 2 in the link log")
step = step3_end - start
writes_per_pixel, hclk_per_write = (4, 7) if sim == "qor-sim" else (1, 7)
link = 384000 * writes_per_pixel * hclk_per_write / 72e6
card = 1152000 / 12e6
before = json.load(open(f"{work}/before.json"))["devices"]["sdio"]["bytes_received"]
after = json.load(open(f"{work}/after.json"))["devices"]["sdio"]["bytes_received"]
sectors = (after - before) / 512
print(f"{sim}: step 3 {step * 1e3:.1f} ms, limit {(link + card) * 1e3:.1f} ms "
      f"(link {link * 1e3:.1f} + card {card * 1e3:.1f}), ratio {step / (link + card):.2f} (goal 1.30)")
print(f"{sim}: {sectors:.0f} sectors read for the picture (2250 needed); "
      f"card throughput {1152000 / (step - link) / 1e6:.2f} MB/s of virtual time beside the link")
PY
done
