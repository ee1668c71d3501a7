#!/usr/bin/env bash
# Starts a private D-Bus session bus, a private "system" bus and a PulseAudio
# server with a null sink named "out" in a new folder, and prints the
# environment to use them as shell assignments. Stop them with
#   scripts/services.sh stop DIR
# (by their pids, never by name, so nothing else on the machine is touched).
#
#   eval "$(scripts/services.sh start)"     # sets VELMO_SVC_DIR and the bus/pulse variables
set -euo pipefail

start() {
  local R
  R=$(mktemp -d /tmp/velmo-svc.XXXXXX)
  mkdir -p "$R/run" && chmod 700 "$R/run"
  # Both buses read only our own configuration: no service folder of the
  # machine, so an installed velmo is never activated in place of a test's.
  local conf
  conf="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private-bus.conf"
  dbus-daemon --config-file="$conf" --address="unix:path=$R/session_bus" --fork --nopidfile --print-pid=1 >"$R/session.pid"
  dbus-daemon --config-file="$conf" --address="unix:path=$R/system_bus" \
    --fork --nopidfile --print-pid=1 >"$R/system.pid"
  # Kept off any session bus: a server that finds another one's name there
  # refuses to start.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$R/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$R/no-bus" \
    XDG_RUNTIME_DIR="$R/run" HOME="$R" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --disable-shm=yes \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$R/pulse.sock" \
    -L "module-null-sink sink_name=out rate=48000" \
    -L "module-always-sink" >"$R/pulse.log" 2>&1 &
  echo $! >"$R/pulse.pid"
  local i
  for i in $(seq 1 300); do
    if PULSE_SERVER="unix:$R/pulse.sock" pactl info >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ! PULSE_SERVER="unix:$R/pulse.sock" pactl info >/dev/null 2>&1; then
    echo "pulseaudio did not start:" >&2
    cat "$R/pulse.log" >&2
    exit 1
  fi
  echo "export VELMO_SVC_DIR=$R"
  echo "export DBUS_SESSION_BUS_ADDRESS=unix:path=$R/session_bus"
  echo "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$R/system_bus"
  echo "export PULSE_SERVER=unix:$R/pulse.sock"
}

stop() {
  local R=$1 f
  for f in pulse session system; do
    if [ -f "$R/$f.pid" ]; then kill "$(cat "$R/$f.pid")" 2>/dev/null || true; fi
  done
}

case "${1:-start}" in
  start) start ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start | stop DIR" >&2; exit 2 ;;
esac
