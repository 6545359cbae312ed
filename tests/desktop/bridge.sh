# Sourced by the desktop program's tests. bridge_url <stdout file> <pid>:
# the address the program prints once its bridge listens, waited for up to a
# minute; empty when the program ends first or the time runs out.
bridge_url() {
  local out="$1" pid="$2" url=""
  for _ in $(seq 1 600); do
    url="$(sed -n 's/^QUIL_BRIDGE_URL=//p' "$out" | head -n1)"
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$url"
}
