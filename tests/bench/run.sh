#!/bin/sh
# Benchmarks; $1 is the bin directory of an optimised host build.
set -e
BIN=${1:?usage: tests/bench/run.sh BIN_DIR}
"$BIN/sd_bench"
