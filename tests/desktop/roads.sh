#!/usr/bin/env bash
# The desktop program's main roads on a virtual display, in its own window at
# its default size (1200×800): a private session bus with a real Secret
# Service (GNOME Keyring, unlocked for the run), a private PulseAudio daemon
# to record from, the loopback stand-ins of the outside services
# (tests/e2e/fake_services.mjs) and the seeded store of the page tests. One
# road per run (roads.mjs names them); the program is started once for it.
#   roads.sh <quil> <e2e_seed_store> <road> [node folder]
# Runs under xvfb-run; skips with 77 without a display or a tool it needs.
# What is typed or clicked goes into the program's own window through
# xdotool, at the place headless Chromium finds the element on the page the
# program's bridge serves at exactly the window's size (the web view takes no
# script from outside); the checks read the program's store through its
# bridge and the stand-ins' records.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
quil="$1"
seed="$2"
road="$3"
node_dir="${4:-$PWD/e2e-node}"
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 77; }
for tool in xdotool node npm flock dbus-run-session gnome-keyring-daemon dbus-send pulseaudio pactl paplay; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 77; }
done
# A bus of the run's own, so the program's keys never reach the user's
# keyring and the keyring ends with the run.
if [ -z "${QUIL_ROADS_BUS:-}" ]; then
  exec dbus-run-session -- env QUIL_ROADS_BUS=1 "$0" "$@"
fi
source "$here/bridge.sh"
source "$here/../e2e/playwright.sh"
source "$here/../e2e/pulse.sh"
source "$here/../e2e/fake_env.sh"

work="$(mktemp -d)"
quil_pid=""
pulse_pid=""
fake_pid=""
keyring_pid=""
stop_child() {
  local pid="$1"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_child "$quil_pid"
  stop_child "$fake_pid"
  stop_child "$pulse_pid"
  [ -n "$keyring_pid" ] && kill -TERM "$keyring_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
orig_home="${HOME:-/tmp}"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# A caret that does not blink, so the window's picture settles (roads.mjs).
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
printf '[Settings]\ngtk-cursor-blink=false\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"

# The Secret Service: a new login keyring, unlocked with a password of the run's.
printf 'quil-desktop-run' | gnome-keyring-daemon --unlock --components=secrets --daemonize >"$work/keyring.env"
for _ in $(seq 100); do
  keyring_pid="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | sed -n 's/^ *uint32 //p' || true)"
  [ -n "$keyring_pid" ] && break
  sleep 0.1
done
[ -n "$keyring_pid" ] || { echo "the Secret Service did not start"; exit 1; }

"$seed" "$XDG_DATA_HOME/com.quil.desktop"

# The audio server (tests/e2e/pulse.sh).
pulse="$work/pulse"
start_e2e_pulse "$pulse" || exit 1

node "$here/../e2e/fake_services.mjs" >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
fake_url=""
for _ in $(seq 100); do
  fake_url="$(sed -n 's/^FAKE_SERVICES_URL=//p' "$work/fake.out" | head -n1)"
  [ -n "$fake_url" ] && break
  kill -0 "$fake_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$fake_url" ] || { echo "the fake services did not start"; cat "$work/fake.err"; exit 1; }

use_fake_services "$fake_url"
export QUIL_E2E_CRASH_LOG="$HOME/no-crash.log"

stdbuf -oL "$quil" --http-bridge >"$work/quil.out" 2>"$work/quil.err" &
quil_pid=$!
url="$(bridge_url "$work/quil.out" "$quil_pid")"
[ -n "$url" ] || { echo "quil printed no bridge address"; tail -n 40 "$work/quil.out" "$work/quil.err"; exit 1; }

window=""
for _ in $(seq 300); do
  window="$(xdotool search --onlyvisible --pid "$quil_pid" --name '^Quil$' 2>/dev/null | head -n1 || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no main window was shown"; tail -n 40 "$work/quil.err"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" = 1200 ] && [ "$HEIGHT" = 800 ] || { echo "the main window is ${WIDTH}x${HEIGHT}, not 1200x800"; exit 1; }

install_playwright "$node_dir" "$orig_home"

status=0
QUIL_BRIDGE_URL="$url" QUIL_E2E_NODE_DIR="$node_dir" QUIL_E2E_FAKE_URL="$fake_url" QUIL_E2E_TMP="$work" \
  QUIL_DESKTOP_WINDOW="$window" QUIL_DESKTOP_WIDTH="$WIDTH" QUIL_DESKTOP_HEIGHT="$HEIGHT" \
  QUIL_E2E_PROFILE="$work/chromium" node "$here/roads.mjs" "$road" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- quil stderr"; tail -n 40 "$work/quil.err" || true
  echo "--- quil log"; grep -E "pipeline|Notion|Slack|follow|keychain|error|warn" "$work/quil.out" | tail -n 60 || true
  echo "--- fake services"; tail -n 20 "$work/fake.err" || true
fi
exit "$status"
