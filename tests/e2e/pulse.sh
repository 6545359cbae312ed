# Sourced by the page and desktop test scripts: start_e2e_pulse DIR starts a
# private audio server in DIR (made here, private) with a speaker null sink
# (the default sink) and a microphone: a real source remapped from the
# monitor of a microphone null sink (an output's monitor is never taken as a
# microphone), so the microphone hears what is played to quil_e2e_mic. It
# sets pulse_pid and exports PULSE_SERVER; it returns 1, after printing the
# daemon's log, when the daemon exits at start.
start_e2e_pulse() {
  local pulse="$1"
  mkdir -m 700 "$pulse"
  {
    echo "load-module module-native-protocol-unix socket=$pulse/native auth-anonymous=1"
    echo "load-module module-null-sink sink_name=quil_e2e_speaker rate=48000"
    echo "load-module module-null-sink sink_name=quil_e2e_mic rate=48000"
    echo "set-default-sink quil_e2e_speaker"
    echo "load-module module-remap-source master=quil_e2e_mic.monitor source_name=quil_e2e_mic_in"
    echo "set-default-source quil_e2e_mic_in"
  } >"$pulse/daemon.pa"
  HOME="$pulse" XDG_RUNTIME_DIR="$pulse" pulseaudio -n -F "$pulse/daemon.pa" --exit-idle-time=-1 --daemonize=no \
    --use-pid-file=no --disallow-exit --log-target=stderr 2>"$pulse/daemon.log" &
  pulse_pid=$!
  export PULSE_SERVER="unix:$pulse/native"
  for _ in $(seq 150); do
    HOME="$pulse" XDG_RUNTIME_DIR="$pulse" pactl info >/dev/null 2>&1 && return 0
    if ! kill -0 "$pulse_pid" 2>/dev/null; then
      echo "pulseaudio exited at start" >&2
      cat "$pulse/daemon.log" >&2
      return 1
    fi
    sleep 0.1
  done
  return 0
}
