# Sourced by the bench sections: host instructions of one command, counted by
# callgrind, which repeat from run to run where wall-clock figures on a shared
# machine do not. Prints "n/a" without valgrind, or with QOR_BENCH_INSTRUCTIONS=0
# (callgrind runs the program some 50 times slower).
instructions() {
  if [ "${QOR_BENCH_INSTRUCTIONS:-1}" = 0 ] || ! command -v valgrind > /dev/null; then
    echo n/a
    return
  fi
  local count
  count=$( (valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null || true) |
    sed -n 's/^==[0-9]*== Collected : //p')
  echo "${count:-n/a}"
}
