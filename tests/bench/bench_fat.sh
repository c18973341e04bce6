#!/usr/bin/env bash
# make bench section: the FAT module's figures (see fat_bench.sh).
set -euo pipefail
exec bash "$(dirname "$0")/fat_bench.sh" "$@"
