#!/usr/bin/env bash
# Installs what is missing, builds and runs the daemon for real. A private
# session bus and a PulseAudio server with a null sink are started only when
# none is reachable, so this works on a bare machine too. Extra arguments go
# to the daemon (-http PORT, files, playlists).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_TESTS=OFF >/dev/null
cmake --build build -j2 --target velmo

need_bus=0 need_pulse=0
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! dbus-send --session --dest=org.freedesktop.DBus --print-reply \
     /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1; then need_bus=1; fi
if ! pactl info >/dev/null 2>&1; then need_pulse=1; fi
if [ $need_bus = 1 ] || [ $need_pulse = 1 ]; then
  env_lines=$(bash scripts/services.sh start)
  svc_dir=$(printf '%s\n' "$env_lines" | sed -n 's/^export VELMO_SVC_DIR=//p')
  trap 'bash scripts/services.sh stop "$svc_dir"' EXIT
  while IFS= read -r line; do
    case "$line" in
      *DBUS_SESSION_BUS_ADDRESS*|*DBUS_SYSTEM_BUS_ADDRESS*) [ $need_bus = 1 ] && eval "$line" ;;
      *PULSE_SERVER*) [ $need_pulse = 1 ] && eval "$line" ;;
    esac
  done <<<"$env_lines"
  echo "private services in $svc_dir (session bus: $DBUS_SESSION_BUS_ADDRESS)" >&2
fi
build/src/velmo "$@"
