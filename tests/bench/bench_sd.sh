#!/usr/bin/env bash
# make bench section: SD card multi-block throughput in virtual time through the
# driver and the models (4 bits, 24 MHz, 64 KiB per transfer) against the bus limit.
set -euo pipefail
bin=${1:?usage: bench_sd.sh BIN_DIR}
"$bin/sd_bench"
