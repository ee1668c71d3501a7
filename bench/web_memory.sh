#!/usr/bin/env bash
# The web remote's memory against event streams that never read, with a
# 20,000-entry queue (its list is about 1.8 MB of JSON in every status
# event): the daemon's resident memory with 0, 100 and 1,000 such streams
# open while ten queue edits publish the whole list to each of them.
# Target: independent of the number of streams (one shared text per event,
# never a copy per stream), under 100 MB throughout. Streams past the
# server's cap close the oldest, so "held" says how many stayed open.
# Usage: web_memory.sh VELMO_BIN [ENTRIES]
set -uo pipefail
V=${1:?velmo binary}
N=${2:-20000}
SRC=$(cd "$(dirname "$0")/.." && pwd)
source "$SRC/bench/daemon_lib.bash"
bench_start webmem
P=$(free_port)
settings '{"httpEnabled":true,"httpPort":'"$P"',"noAutoplay":true,"crossfadeSec":0,"scanLUFS":false,"scanSilence":false,"scanBPM":false,"enrichLyrics":false,"enrichMeta":false}'
sox -n -r 22050 -c 1 -b 16 "$T/one.wav" synth 0.2 sine 440 vol 0.3
python3 - "$T/one.wav" "$T/music" "$N" <<'PY'
import os, sys
src, top, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    d = os.path.join(top, "d%02d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    os.link(src, os.path.join(d, "t%05d.wav" % i))
PY
find "$T/music" -name '*.wav' | sort >"$T/many.m3u"

# Descriptors enough for 1,000 connections: the server's own cap decides.
bash -c 'ulimit -n 4096 && exec "$0" "$@"' "$V" "$T/many.m3u" >"$T/d.out" 2>"$T/d.err" &
DPID=$!; pids+=("$DPID")
U="http://127.0.0.1:$P"
queue_len() {
  curl -s -m 10 "$U/status" | python3 -c 'import json,sys; q=json.load(sys.stdin)["queue"]; print(len(q["items"]) if q else 0)' 2>/dev/null
}
for _ in $(seq 1 1200); do [ "$(queue_len)" = "$N" ] && break; sleep 0.1; done
[ "$(queue_len)" = "$N" ] || { echo "the queue never held $N entries"; tail "$T/d.err"; exit 1; }
mem() { awk '/^VmRSS/{print int($2/1024)}' "/proc/$DPID/status"; }
sockets() { find "/proc/$DPID/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

echo "queue: $N entries, status JSON $(curl -s "$U/status" | wc -c) bytes"
printf '%-8s %-6s %-10s %-10s %-8s\n' streams held rss_MB peak_MB base_MB
for S in 0 100 1000; do
  BASE=$(mem)
  SOCK0=$(sockets)
  rm -f "$T/streams.out"
  python3 "$SRC/tests/common/stalled_streams.py" "$P" "$S" >"$T/streams.out" &
  CL=$!; pids+=("$CL")
  for _ in $(seq 1 300); do [ -s "$T/streams.out" ] && break; sleep 0.1; done
  sleep 1
  PEAK=$(mem)
  for _ in $(seq 1 10); do
    curl -s -m 10 -o /dev/null -X POST -d '{"from":0,"to":1}' "$U/queue/move"
    m=$(mem); [ "$m" -gt "$PEAK" ] && PEAK=$m
  done
  for _ in $(seq 1 20); do m=$(mem); [ "$m" -gt "$PEAK" ] && PEAK=$m; sleep 0.1; done
  HELD=$(( $(sockets) - SOCK0 ))
  printf '%-8s %-6s %-10s %-10s %-8s\n' "$S" "$HELD" "$(mem)" "$PEAK" "$BASE"
  kill "$CL" 2>/dev/null; wait "$CL" 2>/dev/null
  # Let the server see them go before the next round.
  for _ in $(seq 1 100); do [ "$(sockets)" -le "$SOCK0" ] && break; sleep 0.1; done
done
grep -c "http: accept" "$T/d.err" | sed 's/^/accept log lines: /'
