#!/usr/bin/env bash
# Erasing a 1 GiB card image through the driver and writing the erase back:
# host time and peak memory (goal: under 64 MB).
set -euo pipefail
bin=$1
"$bin/erase_bench" "${TMPDIR:-/tmp}"
