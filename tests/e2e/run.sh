#!/usr/bin/env bash
# The pages end to end: seeds a private store, starts `quil --headless`,
# reads the bridge address it prints, and drives the pages with headless
# Chromium (pages.test.mjs). quil is stopped with SIGTERM however the run ends.
#
#   run.sh <quil> <e2e_seed_store> [node folder]
#
# playwright-core is installed with `npm ci` into the node folder (default:
# ./e2e-node under the current directory) when it is missing there; no
# browser is ever downloaded: Debian's /usr/bin/chromium is used.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
quil="$1"
seed="$2"
node_dir="${3:-$PWD/e2e-node}"
chromium="${QUIL_E2E_CHROMIUM:-/usr/bin/chromium}"

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$chromium" ] || { echo "e2e: $chromium is missing (scripts/setup installs it)" >&2; exit 1; }

orig_home="${HOME:-/tmp}"
tmp="$(mktemp -d)"
quil_pid=""
pulse_pid=""
cleanup() {
  if [ -n "$quil_pid" ] && kill -0 "$quil_pid" 2>/dev/null; then
    kill -TERM "$quil_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$quil_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$quil_pid" 2>/dev/null || true
    wait "$quil_pid" 2>/dev/null || true
  fi
  if [ -n "$pulse_pid" ]; then
    kill -TERM "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private home for everything quil and the browser write. No session bus,
# so secrets never reach the user's real keyring.
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$seed" "$XDG_DATA_HOME/com.quil.desktop"

# A private sound server with one silent output, so recordings play back;
# none when PulseAudio is missing (the player's test then checks less).
audio=0
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null; then
  printf '%s\n' "load-module module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse-native auth-anonymous=1" \
    "load-module module-null-sink sink_name=e2e_speaker" "set-default-sink e2e_speaker" >"$tmp/pulse.pa"
  pulseaudio -n -F "$tmp/pulse.pa" --exit-idle-time=-1 --daemonize=no --use-pid-file=no --disallow-exit \
    --log-target=stderr 2>"$tmp/pulse.log" &
  pulse_pid=$!
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse-native"
  for _ in $(seq 100); do
    if pactl info >/dev/null 2>&1; then audio=1; break; fi
    sleep 0.1
  done
fi

stdbuf -oL "$quil" --headless >"$tmp/quil.out" 2>"$tmp/quil.err" &
quil_pid=$!

# quil prints its bridge address once the bridge listens; a loaded machine
# may take a while, so the wait is long and ends early only if quil exits.
url=""
for _ in $(seq 600); do
  url="$(sed -n 's/^QUIL_BRIDGE_URL=//p' "$tmp/quil.out" | head -n 1)"
  [ -n "$url" ] && break
  kill -0 "$quil_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "e2e: \`quil --headless\` printed no QUIL_BRIDGE_URL" >&2
  echo "--- quil stdout"; tail -n 20 "$tmp/quil.out" || true
  echo "--- quil stderr"; tail -n 20 "$tmp/quil.err" || true
  exit 1
fi

# playwright-core, exactly as locked.
mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  (cd "$node_dir" && HOME="$orig_home" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

status=0
QUIL_E2E_AUDIO="$audio" QUIL_BRIDGE_URL="$url" QUIL_E2E_NODE_DIR="$node_dir" QUIL_E2E_CHROMIUM="$chromium" QUIL_E2E_PROFILE="$tmp/chromium" \
  node --test --test-reporter=tap "$here/pages.test.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- quil stderr"; tail -n 40 "$tmp/quil.err" || true
fi
exit "$status"
