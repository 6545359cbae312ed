#!/usr/bin/env bash
# The pages end to end: seeds a private store, starts a private PulseAudio
# daemon to record from, starts `quil --headless`,
# reads the bridge address it prints, and drives the pages with headless
# Chromium (pages.test.mjs). quil and the daemon are stopped with SIGTERM
# however the run ends.
#
#   run.sh <quil> <e2e_seed_store> [node folder]
#
# QUIL_E2E_ONLY=<pattern> runs only the tests whose names match it.
# QUIL_E2E_SHARD=k/n runs only the k-th of the n parts pages.test.mjs is cut
# into (unset: all of them). Every run keeps everything it starts and
# writes in a folder of its own, so the parts can run side by side.
#
# playwright-core is installed with `npm ci` into the node folder (default:
# ./e2e-node under the current directory) when it is missing there; no
# browser is ever downloaded: Debian's is used (playwright.sh). Runs that
# share the node folder take turns to check it, so one of them installs.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/playwright.sh"
source "$here/pulse.sh"
source "$here/fake_env.sh"
quil="$1"
seed="$2"
node_dir="${3:-$PWD/e2e-node}"
chromium="$QUIL_E2E_CHROMIUM"

shard="${QUIL_E2E_SHARD:-}"
if [ -n "$shard" ]; then
  if ! [[ "$shard" =~ ^([1-9][0-9]*)/([1-9][0-9]*)$ ]] || [ "${BASH_REMATCH[1]}" -gt "${BASH_REMATCH[2]}" ]; then
    echo "e2e: QUIL_E2E_SHARD=$shard: expected k/n with 1 <= k <= n, as 1/5" >&2
    exit 2
  fi
  echo "e2e: part $shard of the pages"
fi

for tool in node npm pulseaudio pactl flock; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$chromium" ] || { echo "e2e: $chromium is missing (scripts/setup installs it)" >&2; exit 1; }

orig_home="${HOME:-/tmp}"
tmp="$(mktemp -d)"

# The value a started process prints as "<name>=<value>" into file, waited
# for tries × 0.1 s; empty when the process ends or the time runs out first.
printed_value() {
  local file="$1" name="$2" pid="$3" tries="$4" value=""
  for _ in $(seq "$tries"); do
    value="$(sed -n "s/^$name=//p" "$file" 2>/dev/null | head -n 1)"
    [ -n "$value" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$value"
}
quil_pid=""
keyed_pid=""
pulse_pid=""
fake_pid=""
stop_child() {
  local pid="$1"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
cleanup() {
  # A fake service that died mid-run leaves every later test failing on
  # refused connections: what it said is the only clue.
  if [ -n "$fake_pid" ] && ! kill -0 "$fake_pid" 2>/dev/null; then
    echo "e2e: the fake services ended during the run" >&2
  fi
  if [ -s "${tmp:-}/fake.err" ]; then
    echo "e2e: the fake services wrote:" >&2
    tail -n 50 "$tmp/fake.err" >&2 || true
  fi
  stop_child "$quil_pid"
  stop_child "$keyed_pid"
  stop_child "$pulse_pid"
  stop_child "$fake_pid"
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
# An earlier run crashed: the main window tells it.
export QUIL_E2E_CRASH_LOG="$HOME/.quil/crash.log"
mkdir -p -m 700 "$HOME/.quil"
printf '[2026-12-01T09:00:00+00:00] PANIC at SIGSEGV\n  invalid memory access (segmentation fault)\n\n' >"$QUIL_E2E_CRASH_LOG"

# The audio server quil records from (tests/e2e/pulse.sh).
pulse="$tmp/pulse"
start_e2e_pulse "$pulse" || exit 1
# Recordings also play back through it (the player's test).
audio=1

# Loopback stand-ins of the speech service and the notes model
# (fake_services.mjs); no key of the user's environment reaches quil.
node "$here/fake_services.mjs" >"$tmp/fake.out" 2>"$tmp/fake.err" &
fake_pid=$!
fake_url="$(printed_value "$tmp/fake.out" FAKE_SERVICES_URL "$fake_pid" 100)"
if [ -z "$fake_url" ]; then
  echo "e2e: the fake services did not start" >&2
  cat "$tmp/fake.err" >&2 || true
  exit 1
fi
use_fake_services "$fake_url"

# The meeting monitor polls every half second and waits a second before it
# calls a meeting application gone, so a page test sees it within seconds.
export QUIL_MEETING_MONITOR_POLL_MS=500 QUIL_MEETING_MONITOR_GRACE_SEC=1

# What the main quil copies lands in this file (its headless clipboard).
QUIL_HEADLESS_CLIPBOARD_FILE="$tmp/clipboard.txt" stdbuf -oL "$quil" --headless >"$tmp/quil.out" 2>"$tmp/quil.err" &
quil_pid=$!

# A second quil on a store and home of its own, whose environment holds the
# Gemini key the fake takes: questions that need the answer model are asked
# there, while the first shows what the pages say without a key.
keyed="$tmp/keyed"
mkdir -p "$keyed/home" "$keyed/data" "$keyed/config" "$keyed/cache"
mkdir -m 700 "$keyed/run"
# Its store also holds a failed and an unfinished meeting (seed_store.cpp).
"$seed" "$keyed/data/com.quil.desktop" --unfinished
# Its open dialog answers with the benchmark file the page tests write.
QUIL_HEADLESS_OPEN_PATHS="$tmp/benchmark.csv" HOME="$keyed/home" XDG_DATA_HOME="$keyed/data" XDG_CONFIG_HOME="$keyed/config" XDG_CACHE_HOME="$keyed/cache" \
  XDG_RUNTIME_DIR="$keyed/run" QUIL_E2E_CRASH_LOG="$keyed/home/no-crash.log" GEMINI_API_KEY="e2e-gemini-key" \
  GOOGLE_CLIENT_ID="e2e-drive.apps.googleusercontent.com" GOOGLE_CLIENT_SECRET="e2e-drive-secret" \
  stdbuf -oL "$quil" --headless >"$keyed/quil.out" 2>"$keyed/quil.err" &
keyed_pid=$!

# quil prints its bridge address once the bridge listens; a loaded machine
# may take a while, so the wait is long and ends early only if quil exits.
url="$(printed_value "$tmp/quil.out" QUIL_BRIDGE_URL "$quil_pid" 600)"
if [ -z "$url" ]; then
  echo "e2e: \`quil --headless\` printed no QUIL_BRIDGE_URL" >&2
  echo "--- quil stdout"; tail -n 20 "$tmp/quil.out" || true
  echo "--- quil stderr"; tail -n 20 "$tmp/quil.err" || true
  exit 1
fi

keyed_url="$(printed_value "$keyed/quil.out" QUIL_BRIDGE_URL "$keyed_pid" 600)"
if [ -z "$keyed_url" ]; then
  echo "e2e: the second \`quil --headless\` printed no QUIL_BRIDGE_URL" >&2
  tail -n 20 "$keyed/quil.err" >&2 || true
  exit 1
fi

# playwright-core, exactly as locked. A run beside this one may be
# installing into the same folder: the lock makes the other wait, then find
# the install done.
install_playwright "$node_dir" "$orig_home"

status=0
QUIL_E2E_AUDIO="$audio" QUIL_E2E_TMP="$tmp" QUIL_E2E_FAKE_URL="$fake_url" QUIL_BRIDGE_URL="$url" QUIL_KEYED_BRIDGE_URL="$keyed_url" QUIL_E2E_NODE_DIR="$node_dir" QUIL_E2E_CHROMIUM="$chromium" QUIL_E2E_PROFILE="$tmp/chromium" \
  node --test --test-reporter=tap ${QUIL_E2E_ONLY:+"--test-name-pattern=$QUIL_E2E_ONLY"} "$here/pages.test.mjs" 2>&1 | tee "$tmp/tap.out" || status=$?
if [ "$status" -ne 0 ]; then
  # The runner's report is long; what failed is repeated last so that a
  # shortened log still shows it.
  echo "--- failed pages"; grep -A 40 "^not ok" "$tmp/tap.out" | head -n 200 || true
  echo "--- quil stderr"; tail -n 40 "$tmp/quil.err" || true
  echo "--- quil log"; grep -E "pipeline|capture|ASR|scribe|notes|Meeting" "$tmp/quil.out" | tail -n 60 || true
  echo "--- keyed quil log"; grep -E "pipeline|ASR|scribe|retry|reprocess|error" "$keyed/quil.out" "$keyed/quil.err" | tail -n 40 || true
fi
exit "$status"
