#!/usr/bin/env bash
# The transmit-interface build on either 8080 link: time from the start of a
# full-panel pixel stream (480 x 480) to the step's console line, for the fill
# of step 1 and the picture of step 3 (/480480/1.bmp from the demo card), in virtual time.
set -euo pipefail
bin=$1
out=$(mktemp -d)
"$bin/qor-card" demo "$out/card.img" > /dev/null
printf 'until console "key value 1 \\r\\n" timeout 15s\npress step\nuntil console "key value 2 \\r\\n"\npress step\nuntil console "key value 3 \\r\\n"\n' > "$out/scenario.txt"
for link in fsmc16 fsmc8; do
  "$bin/qor-sim-ti-$link-gt911" --card "$out/card.img" --out "$out" --link-log "$out/link-$link.log" --console-log "$out/console-$link.log" \
    "$out/scenario.txt" > /dev/null 2> "$out/stderr" || { echo "ti-$link run failed:"; cat "$out/stderr"; exit 1; }
  python3 - "$link" "$out/link-$link.log" "$out/console-$link.log" <<'PY'
import re, sys
link, link_log, console_log = sys.argv[1:]
streams = [float(l.split()[0]) for l in open(link_log) if " stream 2C 0 0 479 479 " in l]
lines = {}
for l in open(console_log):
    m = re.match(r"\[\s*([0-9.]+)\] key value (\d+)", l)
    if m: lines.setdefault(int(m.group(2)), float(m.group(1)))
fill, picture = (lines[1] - streams[0]) * 1e3, (lines[3] - streams[1]) * 1e3
print(f"ti-{link}: step 1 fill of 230400 pixels {fill:.1f} ms ({fill * 1e6 / 230400:.0f} ns per pixel), "
      f"step 3 picture from the card {picture:.1f} ms")
PY
done
rm -rf "$out"
