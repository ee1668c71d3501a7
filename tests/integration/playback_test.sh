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
# Polls a condition until it holds; fails after SECONDS. A loaded machine
# (sanitizer builds, parallel tests) may need many seconds for anything.
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
ready() { call IsReady 2>/dev/null | grep -q "boolean true"; }
wait_ready() { wait_for 30 ready; }
wait_log() {  # wait_log FILE PATTERN SECONDS
  wait_for "$3" grep -q -- "$2" "$1"
}
has_data() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt "$2" ]; }  # has_data FILE BYTES
# A dbus-monitor writing to FILE has become a monitor (it then loses its name).
monitoring() { grep -q "member=NameLost" "$1"; }
# Dominant frequency of a stretch of the recording (sox's rough estimate).
freq_at() {  # freq_at START LENGTH
  sox -t raw -r 48000 -e signed-integer -b 16 -c 2 "$T/cap.raw" -n trim "$1" "$2" remix 1 stat 2>&1 |
    sed -n 's/^Rough   frequency: *//p'
}
near() { awk -v a="$1" -v b="$2" -v tol="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= tol) }'; }

mkdir -p "$T/music/sub"
sox -n -r 44100 -c 2 -b 16 "$T/a.wav" synth 3 sine 440 vol 0.5
flac -s -o "$T/music/a.flac" "$T/a.wav"
sox -n -r 44100 -c 2 -b 16 "$T/b.wav" synth 3 sine 1320 vol 0.5
lame --quiet -b 192 "$T/b.wav" "$T/music/b.mp3"
cp "$T/music/a.flac" "$T/music/sub/c.flac"
printf 'not audio\n' >"$T/music/notes.txt"

parec -d out.monitor --latency-msec=10 --rate=48000 --channels=2 --format=s16le --raw >"$T/cap.raw" &
REC=$!; pids+=("$REC")
# The recorder's stream carries sound once data comes: the idle null sink
# first ends the long block it was in.
check "the recorder records" wait_for 30 has_data "$T/cap.raw" 4096

# --- first run: two files from the command line, played in order
"$V" "$T/music/a.flac" "$T/music/b.mp3" "$T/music/missing.mp3" >"$T/a.out" 2>"$T/a.err" &
A=$!; pids+=("$A")
check "daemon answers" wait_ready
check "missing argument is skipped" wait_log "$T/a.err" "skip $T/music/missing.mp3" 20
check "first file analysed" wait_log "$T/a.err" "scanner: done $T/music/a.flac" 30
check "second file starts after the first" wait_log "$T/a.err" "player: playing $T/music/b.mp3" 60
check "queue ends after the second" wait_log "$T/a.err" "queue: track finished, advancing" 60
# Where sound begins in the recording, in seconds: the tracks are placed
# from there, whatever the recorder caught before the first one.
onset() {
  python3 - "$T/cap.raw" <<'PY'
import array, sys
a = array.array("h", open(sys.argv[1], "rb").read())
win = 480 * 2  # 10 ms of stereo frames
for i in range(0, len(a) - win, win):
    if max(abs(x) for x in a[i:i + win]) > 3000:
        print("%.2f" % (i / 2 / 48000)); break
else:
    print(-1)
PY
}
# The second track follows the first track's drain: scan past the first.
second_heard() {
  local s f o
  o=$(onset)
  for s in 3.3 3.6 4.0 4.5 5 6 7 8 9 10; do
    f=$(freq_at "$(awk -v o="$o" -v s="$s" 'BEGIN { print o + s }')" 1); if near "$f" 1320 30; then return 0; fi
  done
  return 1
}
check "second track sounds at 1320 Hz" wait_for 30 second_heard
kill -INT "$REC"; wait "$REC" 2>/dev/null
f1=$(freq_at "$(awk -v o="$(onset)" 'BEGIN { print o + 0.8 }')" 1.5)
check "first track sounds at 440 Hz (got $f1)" near "$f1" 440 15
check "session file lists the queue" [ "$(cat "$T/cfg/zq.orvane/velmo/session.m3u")" = "$(printf '%s\n%s' "$T/music/a.flac" "$T/music/b.mp3")" ]

# --- transport over D-Bus
out=$(call SetRepeat string:All)
check "bad repeat mode is refused" grep -q "invalid repeat mode" <<<"$out"
dbus-monitor --session "type='signal',interface='zq.orvane.velmo',member='queueList'" >"$T/mon.txt" 2>/dev/null &
M=$!; pids+=("$M")
check "queueList monitor subscribed" wait_for 20 monitoring "$T/mon.txt"
call AddTrack string:"$T/music" >/dev/null
check "folder adds its audio files in order" wait_log "$T/a.err" "queue: add $T/music/sub/c.flac" 20
grep -o "queue: add [^ ]*" "$T/a.err" | tail -3 >"$T/adds.txt"
check "folder walk order" [ "$(cat "$T/adds.txt")" = "$(printf 'queue: add %s\nqueue: add %s\nqueue: add %s' "$T/music/a.flac" "$T/music/b.mp3" "$T/music/sub/c.flac")" ]
call PlayAt int32:4 >/dev/null
check "PlayAt starts the entry" wait_log "$T/a.err" "player: playing $T/music/sub/c.flac" 20
# PlayPause pauses only what the daemon reports as playing. The track that
# the added folder started has ended by now (before c.flac was opened), so
# a playing state on a monitor started from here is c.flac's: live, or
# replayed by RequestState when it came before the monitor.
dbus-monitor --session "type='signal',interface='zq.orvane.velmo',member='playingState'" >"$T/playing.txt" 2>/dev/null &
P=$!; pids+=("$P")
check "playingState monitor subscribed" wait_for 20 monitoring "$T/playing.txt"
call RequestState >/dev/null
check "c.flac reported playing" wait_for 20 grep -q "boolean true" "$T/playing.txt"
kill "$P" 2>/dev/null; wait "$P" 2>/dev/null
call PlayPause >/dev/null
check "PlayPause pauses" wait_log "$T/a.err" "player: pause (paused=false)" 20
check "queue published over D-Bus" wait_for 20 grep -q '"f":"'"$T"'/music/sub/c.flac"' "$T/mon.txt"
kill "$M" 2>/dev/null; wait "$M" 2>/dev/null
call Shutdown >/dev/null
wait "$A"; st=$?
check "Shutdown exits 0" [ "$st" = 0 ]
check "position saved on Shutdown" grep -q '"current":4' "$T/cfg/zq.orvane/velmo/session_pos.json"

# --- second run: the session comes back, loaded paused at the saved entry
"$V" >"$T/b.out" 2>"$T/b.err" &
B=$!; pids+=("$B")
check "daemon restarts" wait_ready
check "session restored" wait_log "$T/b.err" "restoring session: 5 tracks" 20
check "saved entry loaded" wait_log "$T/b.err" "player: playing $T/music/sub/c.flac" 30
check "restored track waits paused" wait_log "$T/b.err" "player: started paused" 20
kill -TERM "$B"; wait "$B"; st=$?
check "SIGTERM exits 0" [ "$st" = 0 ]

if [ "$fails" -gt 0 ]; then
  echo "--- daemon log (first run)"; tail -40 "$T/a.err"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
