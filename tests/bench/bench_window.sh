#!/usr/bin/env bash
# make bench section: what a console byte costs the board in the window's tail,
# and what redrawing each part of the board costs a frame (16.7 ms at 60 a second).
set -euo pipefail
exec "${1:?usage: bench_window.sh BIN_DIR}/window_bench" --benchmark_min_time=0.2
