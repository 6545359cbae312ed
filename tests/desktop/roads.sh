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

# Every outside service is the stand-in; no key of the environment reaches quil.
unset GOOGLE_CLIENT_ID GOOGLE_CLIENT_SECRET OPENAI_API_KEY ELEVENLABS_API_KEY GEMINI_API_KEY ANTHROPIC_API_KEY \
  SONIOX_API_KEY NOTION_INTEGRATION_TOKEN SLACK_WEBHOOK_URL QUIL_MEETING_NOTES_LLM QUIL_ASR_MODE LINEAR_API_KEY HUBSPOT_TOKEN
export QUIL_ELEVENLABS_BASE_URL="$fake_url" QUIL_OPENAI_BASE_URL="$fake_url" QUIL_GEMINI_BASE_URL="$fake_url"
export QUIL_ANTHROPIC_BASE_URL="$fake_url" QUIL_NOTION_BASE_URL="$fake_url/notion/v1"
export QUIL_OPENAI_REALTIME_WS_URL="ws://${fake_url#http://}" QUIL_SONIOX_WS_URL="ws://${fake_url#http://}"
export QUIL_ELEVENLABS_WS_URL="${fake_url/http:/ws:}"
export QUIL_GOOGLE_AUTH_BASE_URL="$fake_url/google" QUIL_GOOGLE_OAUTH_BASE_URL="$fake_url/google" QUIL_GOOGLE_API_BASE_URL="$fake_url/google"
export QUIL_SUPABASE_BASE_URL="$fake_url" SUPABASE_ANON_KEY="e2e-anon-key"
export QUIL_LINEAR_BASE_URL="$fake_url/linear" QUIL_HUBSPOT_BASE_URL="$fake_url/hubspot"
signals_url="$fake_url/signals"
export QUIL_ANILIST_BASE_URL="$signals_url/anilist" QUIL_JIKAN_BASE_URL="$signals_url/jikan"
export QUIL_GOOGLE_NEWS_BASE_URL="$signals_url/gnews" QUIL_ANN_BASE_URL="$signals_url/ann"
export QUIL_ANIMESUKI_BASE_URL="$signals_url/suki" QUIL_MAL_BASE_URL="$signals_url/mal"
export QUIL_SHOP_BASE_URL="$signals_url/shop" QUIL_REDDIT_BASE_URL="$signals_url/rd"
export QUIL_PULLPUSH_BASE_URL="$signals_url/pp" QUIL_YOUTUBE_BASE_URL="$signals_url/yt"
export QUIL_TIKTOK_BASE_URL="$signals_url/tt" QUIL_WEB_SEARCH_BASE_URL="$signals_url/ddg"
export QUIL_INSTAGRAM_BASE_URL="$signals_url/ig" QUIL_BLUESKY_BASE_URL="$signals_url/bsky"
export QUIL_MASTODON_BASE_URL="$signals_url/masto" QUIL_THREADS_BASE_URL="$signals_url/th"
export QUIL_TUMBLR_BASE_URL="$signals_url/tum" QUIL_FXTWITTER_BASE_URL="$signals_url/fx"
export QUIL_NITTER_MIRRORS="$signals_url/nit"
unset QUIL_ANILIST_TOKEN QUIL_SENTINEL_LOCAL_CRAWL REDDIT_CLIENT_ID REDDIT_CLIENT_SECRET YOUTUBE_API_KEY
export QUIL_OUTBOUND_ALLOW_HOSTS="${fake_url#http://}"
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
