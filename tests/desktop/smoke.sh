#!/usr/bin/env bash
# The desktop program end to end on a virtual display: `quil --http-bridge`
# loads its GTK host module, runs the start-up, answers a command through the
# bridge, and quits cleanly on SIGTERM.
#   smoke.sh <quil>    (run under xvfb-run; skips with 77 without a display)
set -euo pipefail
quil="$1"
source "$(cd "$(dirname "$0")" && pwd)/bridge.sh"
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 77; }
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/data" DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$quil" --http-bridge > "$work/out" 2> "$work/err" &
pid=$!
url="$(bridge_url "$work/out" "$pid")"
if [ -z "$url" ]; then
  echo "quil printed no bridge address"; cat "$work/out" "$work/err"; exit 1
fi
base="${url%%/#key=*}"
key="${url##*#key=}"
answer="$(curl -sS -X POST "$base/__quil/invoke" -H "X-Quil-Key: $key" \
  -H 'Content-Type: application/json' -d '{"cmd":"get_meetings","args":{}}')"
echo "get_meetings: $answer"
[ "$answer" = '{"ok":true,"value":[]}' ] || { cat "$work/err"; exit 1; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
echo "exit status: $status"
[ "$status" -eq 0 ] || { cat "$work/err"; exit 1; }
grep -q "received SIGTERM, quitting" "$work/out" || { echo "no quit line"; exit 1; }
