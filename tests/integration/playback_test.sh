#!/usr/bin/env bash
# The whole daemon as a user meets it: real encoded files, a private session
# bus, a PulseAudio server with a null sink whose monitor is recorded. Files
# on the command line are analysed, played in order and survive a restart;
# the transport methods drive the queue.
set -uo pipefail
V=${VELMO_BIN:?VELMO_BIN must name the velmo binary}
SRC=${VELMO_SRC:?VELMO_SRC must name the source tree}
T=$(mktemp -d /tmp/velmo-play.XXXXXX)
fails=0
pids=()
svc=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$svc" ] && bash "$SRC/scripts/services.sh" stop "$svc"
  rm -rf "$T"
}
trap cleanup EXIT
check() {
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

env_lines=$(bash "$SRC/scripts/services.sh" start) || { echo "services did not start"; exit 1; }
eval "$env_lines"
svc=$VELMO_SVC_DIR
export XDG_CONFIG_HOME="$T/cfg" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" HOME="$T"

call() {
  local m=$1; shift
  dbus-send --session --print-reply --reply-timeout=5000 --dest=zq.orvane.velmo /zq/orvane/velmo "zq.orvane.velmo.$m" "$@" 2>&1
}
wait_ready() {
  local i
  for i in $(seq 1 100); do
    call IsReady 2>/dev/null | grep -q "boolean true" && return 0
    sleep 0.05
  done
  return 1
}
wait_log() {  # wait_log FILE PATTERN SECONDS
  local i
  for i in $(seq 1 $(($3 * 10))); do
    grep -q -- "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}
# Dominant frequency of a stretch of the recording (sox's rough estimate).
freq_at() {  # freq_at START LENGTH
  sox "$T/cap.wav" -n trim "$1" "$2" remix 1 stat 2>&1 | sed -n 's/^Rough   frequency: *//p'
}
near() { awk -v a="$1" -v b="$2" -v tol="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= tol) }'; }

mkdir -p "$T/music/sub"
sox -n -r 44100 -c 2 -b 16 "$T/a.wav" synth 3 sine 440 vol 0.5
flac -s -o "$T/music/a.flac" "$T/a.wav"
sox -n -r 44100 -c 2 -b 16 "$T/b.wav" synth 3 sine 1320 vol 0.5
lame --quiet -b 192 "$T/b.wav" "$T/music/b.mp3"
cp "$T/music/a.flac" "$T/music/sub/c.flac"
printf 'not audio\n' >"$T/music/notes.txt"

parec -d out.monitor --latency-msec=10 --file-format=wav "$T/cap.wav" &
REC=$!; pids+=("$REC")
sleep 2.5

# --- first run: two files from the command line, played in order
"$V" "$T/music/a.flac" "$T/music/b.mp3" "$T/music/missing.mp3" >"$T/a.out" 2>"$T/a.err" &
A=$!; pids+=("$A")
check "daemon answers" wait_ready
check "missing argument is skipped" wait_log "$T/a.err" "skip $T/music/missing.mp3" 2
check "first file analysed" wait_log "$T/a.err" "scanner: done $T/music/a.flac" 10
check "second file starts after the first" wait_log "$T/a.err" "player: playing $T/music/b.mp3" 20
check "queue ends after the second" wait_log "$T/a.err" "queue: track finished, advancing" 20
sleep 1
kill -INT "$REC"; wait "$REC" 2>/dev/null
f1=$(freq_at 3.0 1.5)
check "first track sounds at 440 Hz (got $f1)" near "$f1" 440 15
# The second track begins after the first track's drain; find it by scanning.
found=0
for s in 6 7 8 9 10 11; do
  f=$(freq_at "$s" 1); if near "$f" 1320 30; then found=1; break; fi
done
check "second track sounds at 1320 Hz" [ "$found" = 1 ]
check "session file lists the queue" [ "$(cat "$T/cfg/zq.orvane/velmo/session.m3u")" = "$(printf '%s\n%s' "$T/music/a.flac" "$T/music/b.mp3")" ]

# --- transport over D-Bus
out=$(call SetRepeat string:All)
check "bad repeat mode is refused" grep -q "invalid repeat mode" <<<"$out"
dbus-monitor --session "type='signal',interface='zq.orvane.velmo',member='queueList'" >"$T/mon.txt" 2>/dev/null &
M=$!; pids+=("$M")
sleep 0.3
call AddTrack string:"$T/music" >/dev/null
check "folder adds its audio files in order" wait_log "$T/a.err" "queue: add $T/music/sub/c.flac" 5
grep -o "queue: add [^ ]*" "$T/a.err" | tail -3 >"$T/adds.txt"
check "folder walk order" [ "$(cat "$T/adds.txt")" = "$(printf 'queue: add %s\nqueue: add %s\nqueue: add %s' "$T/music/a.flac" "$T/music/b.mp3" "$T/music/sub/c.flac")" ]
call PlayAt int32:4 >/dev/null
check "PlayAt starts the entry" wait_log "$T/a.err" "player: playing $T/music/sub/c.flac" 5
sleep 0.3
call PlayPause >/dev/null
check "PlayPause pauses" wait_log "$T/a.err" "player: pause (paused=false)" 5
sleep 0.5
kill "$M" 2>/dev/null; wait "$M" 2>/dev/null
check "queue published over D-Bus" grep -q '"f":"'"$T"'/music/sub/c.flac"' "$T/mon.txt"
call Shutdown >/dev/null
wait "$A"; st=$?
check "Shutdown exits 0" [ "$st" = 0 ]
check "position saved on Shutdown" grep -q '"current":4' "$T/cfg/zq.orvane/velmo/session_pos.json"

# --- second run: the session comes back, loaded paused at the saved entry
"$V" >"$T/b.out" 2>"$T/b.err" &
B=$!; pids+=("$B")
check "daemon restarts" wait_ready
check "session restored" wait_log "$T/b.err" "restoring session: 5 tracks" 5
check "saved entry loaded" wait_log "$T/b.err" "player: playing $T/music/sub/c.flac" 10
check "restored track waits paused" grep -q "player: started paused" "$T/b.err"
kill -TERM "$B"; wait "$B"; st=$?
check "SIGTERM exits 0" [ "$st" = 0 ]

if [ "$fails" -gt 0 ]; then
  echo "--- daemon log (first run)"; tail -40 "$T/a.err"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
