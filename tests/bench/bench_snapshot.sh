#!/usr/bin/env bash
# Snapshots: save and restore time and snapshot size on the ARM image in the
# middle of the demo (card unchanged, and card written between restores), and
# on the host build.
set -euo pipefail
bin=$1
images=${QOR_IMAGE_DIR:-$bin/../../stm32/bin}
[ -f "$images/QOR.elf" ] || { echo "missing $images/QOR.elf (make bench builds the stm32 preset)"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin/qor-card" demo "$out/card.img" > /dev/null
"$bin/snapshot_bench" "$images/QOR.elf" "$out/card.img" 1500
