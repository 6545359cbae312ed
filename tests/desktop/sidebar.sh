#!/usr/bin/env bash
# The desktop program on a virtual display: its main window opens at its
# default size, 1200×800, and at exactly the size the window has, every
# sidebar entry of the page the program serves opens its page, reached by
# pointer and wheel (headless Chromium through the program's bridge, since
# the web view takes no script from outside).
#   sidebar.sh <quil> [node folder]   (run under xvfb-run; skips with 77 without a display)
# playwright-core is installed into the node folder (default ./e2e-node) as
# tests/e2e/run.sh installs it; no browser is downloaded.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bridge.sh"
source "$here/../e2e/playwright.sh"
quil="$1"
node_dir="${2:-$PWD/e2e-node}"
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 77; }
for tool in xdotool node npm flock; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 77; }
done
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
orig_home="${HOME:-/tmp}"
HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$quil" --http-bridge > "$work/out" 2> "$work/err" &
pid=$!
url="$(bridge_url "$work/out" "$pid")"
[ -n "$url" ] || { echo "quil printed no bridge address"; cat "$work/out" "$work/err"; exit 1; }

# The main window, once it is mapped.
window=""
for _ in $(seq 1 300); do
  window="$(xdotool search --onlyvisible --pid "$pid" --name '^Quil$' 2>/dev/null | head -n1 || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no main window was shown"; cat "$work/err"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "main window: ${WIDTH}x${HEIGHT}"
[ "$WIDTH" = 1200 ] && [ "$HEIGHT" = 800 ] || { echo "the main window is not 1200x800"; exit 1; }

install_playwright "$node_dir" "$orig_home"

QUIL_BRIDGE_URL="$url" QUIL_E2E_NODE_DIR="$node_dir" QUIL_DESKTOP_WIDTH="$WIDTH" QUIL_DESKTOP_HEIGHT="$HEIGHT" \
  QUIL_E2E_PROFILE="$work/chromium" HOME="$work/home" node "$here/sidebar.mjs" | tee "$work/pages"

# The program's own web view draws the same sidebar at the same place: a
# real click there on the collapse button is saved as the preference.
read -r x y <<<"$(sed -n 's/^TOGGLE_AT=//p' "$work/pages")"
base="${url%%/#key=*}"
key="${url##*#key=}"
collapsed() {
  curl -sS -X POST "$base/__quil/invoke" -H "X-Quil-Key: $key" -H 'Content-Type: application/json' \
    -d '{"cmd":"get_preferences","args":{}}' | grep -q '"sidebar_collapsed":true'
}
collapsed && { echo "the sidebar was collapsed before the click"; exit 1; }
xdotool mousemove --window "$window" "$x" "$y" click 1
for _ in $(seq 1 100); do
  collapsed && { echo "a click in the window at $x,$y collapsed the sidebar"; exit 0; }
  sleep 0.1
done
echo "a click in the window at $x,$y did not reach the collapse button"; exit 1
