#!/usr/bin/env bash
# Installs the Debian packages that QOR's builds, tests and demo need.
# Idempotent: a package is installed only when it is missing, and the package
# lists are refreshed once, only when something must be installed.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make python3
  # target toolchain: GCC for Cortex-M, newlib-nano and its C++ runtime
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  # host tests and benchmarks (valgrind: the benchmarks' instruction counts)
  googletest libgtest-dev libgmock-dev libbenchmark-dev valgrind
  # screenshots: PNG read through libpng, deflated by libdeflate when written;
  # contact sheets deflated by zlib as they are made
  libpng-dev libdeflate-dev zlib1g-dev
  # the interactive window (SDL2) and its tests under a virtual X server
  # (Xlib reads the window's pixels and drops files onto it)
  libsdl2-dev libx11-dev xvfb xdotool
  # external check of the I2C trace
  sigrok-cli
  # qor-sim --coverage: the image's DWARF line table and symbols (elfutils' libdw,
  # libelf); make coverage: lcov to merge tracefiles, genhtml for the report
  libdw-dev libelf-dev lcov
  # the peer of the Cortex-M3 core's differential tests
  qemu-system-arm
  # the debugger of qor-sim --gdb, its tests and its benchmark
  gdb-multiarch
  # the board's state hash (xxHash's XXH3)
  libxxhash-dev
  # the display module's built-in fonts (GNU Unifont glyphs)
  unifont
  # FAT checks against the standard tools, and the FAT fuzz target (libFuzzer)
  dosfstools mtools clang libclang-rt-14-dev
  # make lint (clang-tidy's defect checks) and make format-check (the house layout)
  clang-tidy clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root: sudo sh -c '$cmd'" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
