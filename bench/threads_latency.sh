#!/usr/bin/env bash
# The daemon's thread budget, memory and method latency under load, for any
# velmo binary (run it on two builds to compare them):
#   1. idle (one track playing): threads, VmRSS, VmHWM; a flood of COUNT
#      concurrent IsReady calls, reply latency p50/p99;
#   2. AddTrack of a folder of FILES three-second tagged FLAC files, sampled
#      every 50 ms until the queue list holds all of them and their analyses
#      are done: maximum and final threads, VmRSS, VmHWM;
#   3. the same folder added again (the queue doubles) with the flood sent
#      at the same moment: latency under load, and the threads it took.
# Targets: the thread count does not depend on the queue's length; p99 of
# the flood under 50 ms.
# Usage: threads_latency.sh ISREADY_FLOOD VELMO_BIN
#   VELMO_BENCH_FILES (3000) and VELMO_BENCH_CALLS (1000) change the sizes.
set -uo pipefail
FLOOD=${1:?isready_flood binary}
V=${2:?velmo binary}
SRC=$(cd "$(dirname "$0")/.." && pwd)
N=${VELMO_BENCH_FILES:-3000}
CALLS=${VELMO_BENCH_CALLS:-1000}
source "$SRC/bench/daemon_lib.bash"
bench_start thr
mkdir -p "$T/music/folder"
settings '{"httpEnabled":false}'

# A track that outlasts the run, and N hard links to one tagged three-second
# FLAC (with a title in the file an add needs no library look-up, so the
# queue takes the files faster than the scanner analyses them).
sox -n -r 22050 -c 1 -b 16 "$T/long.wav" synth 600 sine 330 vol 0.3
flac -s -f -o "$T/music/long.flac" "$T/long.wav" && rm -f "$T/long.wav"
sox -n -r 44100 -c 2 -b 16 "$T/one.wav" synth 3 sine 440 vol 0.3
flac -s -f -T "TITLE=Tone" -T "ARTIST=Sox" -o "$T/one.flac" "$T/one.wav"
python3 - "$T/one.flac" "$T/music/folder" "$N" <<'PY'
import os, sys
src, top, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    d = os.path.join(top, "d%02d" % (i // 500))
    os.makedirs(d, exist_ok=True)
    os.link(src, os.path.join(d, "t%05d.flac" % i))
PY

call() {
  dbus-send --session --print-reply --reply-timeout=10000 --dest=zq.orvane.velmo /zq/orvane/velmo "zq.orvane.velmo.$1" "${@:2}"
}
threads() { ls "/proc/$DPID/task" 2>/dev/null | wc -l; }
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$DPID/status" 2>/dev/null; }
mb() { awk -v k="${1:-0}" 'BEGIN { printf "%.1f MB", k / 1024 }'; }
snapshot() { echo "threads $(threads), VmRSS $(mb "$(status_kb VmRSS)"), VmHWM $(mb "$(status_kb VmHWM)")"; }
# Samples until the condition holds, the deadline passes or the daemon is
# gone: sets MAXT, MAXRSS.
sample_until() {  # sample_until SECONDS COMMAND...
  local end=$((SECONDS + $1)) t r; shift
  MAXT=0 MAXRSS=0
  while :; do
    t=$(threads); r=$(status_kb VmRSS)
    [ "${t:-0}" -gt "$MAXT" ] && MAXT=$t
    [ "${r:-0}" -gt "$MAXRSS" ] && MAXRSS=$r
    "$@" && return 0
    [ "$SECONDS" -ge "$end" ] && return 1
    kill -0 "$DPID" 2>/dev/null || return 1
    sleep 0.05
  done
}
# A daemon that died ends the run with its exit status and the end of its log.
alive_or_die() {
  kill -0 "$DPID" 2>/dev/null && return 0
  wait "$DPID"
  echo "   the daemon died (exit status $?); the end of its log:"
  tail -5 "$T/d.err" | sed 's/^/   | /'
  exit 1
}
flood() {  # the flood's summary line, with p50/p99 picked out
  local line
  line=$("$FLOOD" "$CALLS" IsReady 60 | tail -1)
  echo "$line" | awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s calls: p50 %s ms, p90 %s ms, p99 %s ms, max %s ms (ok %s, errors %s, unanswered %s, all answered after %s ms)\n",
      v["calls"], v["p50_ms"], v["p90_ms"], v["p99_ms"], v["max_ms"], v["ok"], v["errors"], v["unanswered"], v["wall_ms"] }'
}

dbus-monitor --session "type='signal',interface='zq.orvane.velmo',member='queueList'" >"$T/mon.txt" 2>/dev/null &
pids+=($!)
"$V" "$T/music/long.flac" >"$T/d.out" 2>"$T/d.err" &
DPID=$!
pids+=("$DPID")
for _ in $(seq 1 200); do
  call IsReady >/dev/null 2>&1 && break
  sleep 0.05
done
for _ in $(seq 1 200); do
  grep -qF "player: playing $T/music/long.flac" "$T/d.err" && break
  sleep 0.05
done
alive_or_die
echo "binary: $V"
echo "== idle, one track playing"
echo "   $(snapshot)"
echo "   flood of $(flood)"
alive_or_die
echo "   after the flood: $(snapshot)"

echo "== AddTrack of a folder of $N files"
listed() { grep -qF "\"i\":$1," "$T/mon.txt"; }
analysed() { [ "$(grep -cE 'scanner: (done|library hit) ' "$T/d.err")" -ge "$1" ]; }
t0=$(date +%s%N)
call AddTrack string:"$T/music/folder" >/dev/null
sample_until 180 listed "$N"
listed_ms=$((($(date +%s%N) - t0) / 1000000))
m1t=$MAXT m1r=$MAXRSS
alive_or_die
listed "$N" || echo "   (the complete list was not published within the deadline)"
sample_until 300 analysed $((N + 1)) || echo "   (not every file was analysed within the deadline)"
analysed_ms=$((($(date +%s%N) - t0) / 1000000))
alive_or_die
[ "$MAXT" -gt "$m1t" ] && m1t=$MAXT
[ "$MAXRSS" -gt "$m1r" ] && m1r=$MAXRSS
echo "   whole list published after ${listed_ms} ms, every file analysed after ${analysed_ms} ms"
echo "   max during the add: threads $m1t, VmRSS $(mb "$m1r")"
echo "   final: $(snapshot)"

echo "== the folder added again (queue of $((2 * N + 1))), with the flood at the same moment"
call AddTrack string:"$T/music/folder" >/dev/null
flood >"$T/flood2.txt" &
fpid=$!
pids+=("$fpid")
sample_until 180 listed $((2 * N))
m2t=$MAXT m2r=$MAXRSS
wait "$fpid"
alive_or_die
echo "   flood of $(cat "$T/flood2.txt")"
echo "   max during the add and flood: threads $m2t, VmRSS $(mb "$m2r")"
echo "   final: $(snapshot)"
