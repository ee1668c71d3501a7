#!/usr/bin/env bash
# The real daemon on a private session bus: name claiming, introspection,
# state replay, method errors, and the three ways it ends.
set -uo pipefail
V=${VELMO_BIN:?VELMO_BIN must name the velmo binary}
T=$(mktemp -d /tmp/velmo-it.XXXXXX)
fails=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$T/bus.pid" ] && kill "$(cat "$T/bus.pid")" 2>/dev/null
  [ -n "${svc_dir:-}" ] && bash "$VELMO_SRC/scripts/services.sh" stop "$svc_dir"
  rm -rf "$T"
}
trap cleanup EXIT

check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

dbus-daemon --config-file="${VELMO_SRC:?}/scripts/private-bus.conf" --address="unix:path=$T/bus" --fork --nopidfile --print-pid=1 >"$T/bus.pid"
# The daemon's player needs a sound server: a private one unless one is given.
if [ -z "${PULSE_SERVER:-}" ]; then
  svc_env=$(bash "${VELMO_SRC:?}/scripts/services.sh" start) || { echo "services did not start"; exit 1; }
  svc_dir=$(printf '%s\n' "$svc_env" | sed -n 's/^export VELMO_SVC_DIR=//p')
  export PULSE_SERVER=$(printf '%s\n' "$svc_env" | sed -n 's/^export PULSE_SERVER=//p')
fi
export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/no-system-bus"
export XDG_CONFIG_HOME="$T/cfg" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" HOME="$T"

call() {  # call METHOD [ARGS...]
  local m=$1; shift
  dbus-send --session --print-reply --reply-timeout=5000 --dest=zq.orvane.velmo /zq/orvane/velmo "zq.orvane.velmo.$m" "$@" 2>&1
}
# Polls a condition until it holds; fails after SECONDS. A loaded machine
# (sanitizer builds, parallel tests) may need many seconds for anything.
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}
ready() { call IsReady 2>/dev/null | grep -q "boolean true"; }
wait_ready() { wait_for 30 ready; }
gone() { ! kill -0 "$1" 2>/dev/null; }
wait_exit() {  # wait_exit PID -> exit status, 255 when it still runs after 30 s
  wait_for 30 gone "$1" || return 255
  wait "$1"
}
# A dbus-monitor writing to FILE has become a monitor (it then loses its name).
monitoring() { grep -q "member=NameLost" "$1"; }

# --- bad option: usage, status 2
"$V" -bogus >"$T/bad.out" 2>"$T/bad.err"; st=$?
check "bad option exits 2" [ "$st" = 2 ]
check "bad option prints the usage" grep -q "HTTP server port (0 = use settings.json)" "$T/bad.err"

# --- no session bus: "dbus: ..." and status 1
DBUS_SESSION_BUS_ADDRESS="unix:path=$T/nothing" "$V" >"$T/nobus.out" 2>"$T/nobus.err"; st=$?
check "no session bus exits 1" [ "$st" = 1 ]
check "no session bus is logged" grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} dbus: ' "$T/nobus.err"

# --- first instance
"$V" >"$T/a.out" 2>"$T/a.err" &
A=$!; pids+=("$A")
check "daemon answers IsReady" wait_ready
check "name claim is logged" grep -q " dbus: zq.orvane.velmo$" "$T/a.err"
check "settings file created" test -f "$T/cfg/zq.orvane/velmo/settings.json"

# --- second instance: status 1 and the claim message
"$V" >"$T/b.out" 2>"$T/b.err"; st=$?
check "second instance exits 1" [ "$st" = 1 ]
check "second instance says why" grep -q "dbus: cannot claim dbus name zq.orvane.velmo (already running?)" "$T/b.err"

# --- introspection: one node, methods and signals in order
xml=$(dbus-send --session --print-reply --dest=zq.orvane.velmo /zq/orvane/velmo org.freedesktop.DBus.Introspectable.Introspect)
methods=$(printf '%s\n' "$xml" | grep -o '<method name="[A-Za-z]*"' | sed 's/.*"\(.*\)"/\1/' | tr '\n' ' ')
signals=$(printf '%s\n' "$xml" | grep -o '<signal name="[A-Za-z]*"' | sed 's/.*"\(.*\)"/\1/' | tr '\n' ' ')
want_methods="GetOutputInfo GetBtInfo SetBtVolume BtVolumeUp BtVolumeDown Shutdown IsReady RequestState PlayPause Next Previous Seek GetAlbumTracks PlayAlbumAt AddAlbumTracks GetPlaylists LoadPlaylist DeletePlaylist GetAlbums GetSonridTracks AddSonridTrack GetEnvelope SavePlaylist GetMusicPaths Browse SetGPSVolume SetSkipSilence SetEQEnabled GetEQ SetEQ GetEQPresets SaveEQPreset LoadEQPreset DeleteEQPreset GetSystemVolume SetSystemVolume GetVolume SetVolume SetVolumeBoost GetLocalURL GetSettings SetSettings Shuffle SetRepeat ClearOthers ClearAll RemoveTrack RescanAlbumTags RescanTrack MoveTrack AddTrack PlayAt PlayTrackNext GetStatus SetTrackHidden SetAlbumHidden Introspect "
want_signals="trackInfo nextTrackInfo formatInfo sinkName silenceInfo crossfadeState duration position lufs bpm normDB volume repeatMode notice queueScanState lyrics eqSpec speedBoost skipSilence queueList queueChanged playingState capabilities vizFrame "
check "introspection lists the methods in order" [ "$methods" = "$want_methods" ]
check "introspection lists the signals in order" [ "$signals" = "$want_signals" ]
check "introspection has two interfaces" [ "$(printf '%s\n' "$xml" | grep -c '<interface name=')" = 2 ]
check "introspection lists vizFrame bands as ad" grep -q . <(printf '%s\n' "$xml" | grep '<arg name="bands" type="ad"/>')

# --- RequestState before anything played: exactly eqSpec and capabilities
dbus-monitor --session "type='signal',interface='zq.orvane.velmo'" >"$T/mon.txt" 2>/dev/null &
M=$!; pids+=("$M")
check "monitor subscribed" wait_for 20 monitoring "$T/mon.txt"
call RequestState >/dev/null
# The replay ends with capabilities.
check "RequestState replays" wait_for 20 grep -q "member=capabilities" "$T/mon.txt"
kill "$M" 2>/dev/null; wait "$M" 2>/dev/null
members=$(grep 'interface=zq.orvane.velmo;' "$T/mon.txt" | grep -o 'member=[A-Za-z]*' | sed 's/member=//' | tr '\n' ' ')
check "RequestState replays eqSpec then capabilities only" [ "$members" = "eqSpec capabilities " ]

# --- bad calls get error replies and change nothing
out=$(call IsReady string:oops)
check "wrong argument types get an error reply" grep -q "org.freedesktop.DBus.Error.InvalidArgs" <<<"$out"
out=$(call SetVolumeBoost double:3)
check "SetVolumeBoost is unknown" grep -q "org.freedesktop.DBus.Error.UnknownMethod" <<<"$out"
check "daemon still answers after bad calls" wait_ready

# --- SIGTERM: "shutting down", status 0
kill -TERM "$A"; wait_exit "$A"; st=$?
check "SIGTERM exits 0" [ "$st" = 0 ]
check "stdout carries only the banner and the goodbye" [ "$(cat "$T/a.out")" = "$(printf 'Velmo\nshutting down')" ]

# --- Shutdown method, twice: one orderly exit
"$V" >"$T/c.out" 2>"$T/c.err" &
C=$!; pids+=("$C")
wait_ready
call Shutdown >/dev/null
call Shutdown >/dev/null
wait_exit "$C"; st=$?
check "Shutdown exits 0" [ "$st" = 0 ]
check "Shutdown says shutting down" [ "$(cat "$T/c.out")" = "$(printf 'Velmo\nshutting down')" ]

# --- SIGINT works as SIGTERM
"$V" >"$T/d.out" 2>"$T/d.err" &
D=$!; pids+=("$D")
wait_ready
kill -INT "$D"; wait_exit "$D"; st=$?
check "SIGINT exits 0" [ "$st" = 0 ]

# --- corrupt settings: defaults, a log line, the file untouched
printf '{"httpPort": "x"' >"$T/cfg/zq.orvane/velmo/settings.json"
cp "$T/cfg/zq.orvane/velmo/settings.json" "$T/settings.bad"
"$V" >"$T/e.out" 2>"$T/e.err" &
E=$!; pids+=("$E")
check "daemon runs on a corrupt settings file" wait_ready
check "corrupt settings are logged" grep -q "settings: parse error: " "$T/e.err"
check "corrupt settings file untouched" cmp -s "$T/settings.bad" "$T/cfg/zq.orvane/velmo/settings.json"
kill -TERM "$E"; wait_exit "$E"

if [ "$fails" -gt 0 ]; then echo "$fails check(s) failed"; exit 1; fi
echo "all checks passed"
