# Sourced by the GDB benches. gdb_port ERR_FILE: prints the port qor-sim's GDB
# server reports on its stderr (ERR_FILE), waiting up to 5 s for the line;
# without one, prints what qor-sim said and fails.
gdb_port() {
  local err=$1 port=
  for _ in $(seq 500); do
    port=$(sed -n 's/.*gdb server on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$err")
    [ -n "$port" ] && break
    sleep 0.01
  done
  [ -n "$port" ] || { echo "qor-sim opened no gdb server:"; cat "$err"; return 1; }
  echo "$port"
}
