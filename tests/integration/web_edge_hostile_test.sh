#!/usr/bin/env bash
# The web remote's edge against a hostile client on the hotspot, with the
# real daemon on 127.0.0.1: a chunk-size line that never ends, DNS-rebinding
# host names, more idle connections than descriptors, and hundreds of event
# streams that never read while the queue holds 20,000 entries. None may end
# the daemon, stall it or make it grow.
source "$(dirname "$0")/queue_lib.bash"
start_services
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P=$(free_port)
U="http://127.0.0.1:$P"
settings '{"httpEnabled":true,"httpPort":'"$P"',"noAutoplay":true,"crossfadeSec":0,"skipSilence":false,"scanLUFS":false,
 "scanSilence":false,"scanBPM":false,"enrichLyrics":false,"enrichMeta":false}'
M="$T/music"
mkdir -p "$M"
sox -n -r 22050 -c 1 -b 16 "$T/one.wav" synth 0.2 sine 440 vol 0.3

rss_mb() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$DPID/status"; }
# A sanitizer's allocator pads every block and keeps freed memory in
# quarantine: resident memory then says nothing of the daemon's own, and the
# bounds are only held against a plain build (scripts/test.sh runs this test
# once more on its optimised build).
sanitized=0
if ldd "$V" 2>/dev/null | grep -qE 'lib[at]san'; then sanitized=1; fi
under() {  # under NAME PEAK_MB LIMIT_MB
  if [ "$sanitized" = 1 ]; then
    echo "skip $1: a sanitizer build (peak $2 MB)"
  else
    check "$1" [ "$2" -lt "$3" ]
  fi
}
alive() { kill -0 "$DPID" 2>/dev/null; }
answers_status() { [ "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$U/status")" = 200 ]; }
queue_len() {
  curl -s -m 10 "$U/status" | python3 -c 'import json,sys; q=json.load(sys.stdin)["queue"]; print(len(q["items"]) if q else 0)' 2>/dev/null
}

# --- one endless chunk-size line per connection
start_daemon a -http "$P"
check "daemon answers" wait_ready
check "the web remote listens" wait_log "$T/a.err" "http: listening on :$P" 20
BASE=$(rss_mb)
python3 - "$P" >"$T/flood.out" <<'PY' &
import socket, sys, threading
port = int(sys.argv[1])
sent = [0, 0]
def flood(k):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /seek HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5;")
    block = b"a" * (1 << 20)
    try:
        while sent[k] < 300 << 20:
            s.sendall(block)
            sent[k] += len(block)
    except OSError:
        pass  # the server closed: refused
threads = [threading.Thread(target=flood, args=(k,)) for k in range(2)]
for t in threads: t.start()
for t in threads: t.join()
print(max(sent) >> 20)
PY
FLOOD=$!; pids+=("$FLOOD")
PEAK=0
while kill -0 "$FLOOD" 2>/dev/null; do
  r=$(rss_mb); [ -n "$r" ] && [ "$r" -gt "$PEAK" ] && PEAK=$r
  sleep 0.05
done
wait "$FLOOD"
check "the flood is refused long before 300 MiB ($(cat "$T/flood.out") MiB taken)" \
  eval '[ "$(cat "$T/flood.out")" -lt 300 ]'
under "resident memory stays under 100 MB (from $BASE MB, peak $PEAK MB)" "$PEAK" 100
check "the daemon is alive and answers" eval 'alive && answers_status && ready'

# --- DNS rebinding: a foreign name as Host, with an Origin to match
rebound() {  # rebound METHOD PATH: 421 for the attacker's names
  [ "$(curl -s -m 5 -X "$1" -o /dev/null -w '%{http_code}' -H "Host: attacker.example:$P" \
       -H "Origin: http://attacker.example:$P" "$U$2")" = 421 ]
}
for route in "GET /status" "POST /play" "GET /browse" "GET /" "GET /events" "POST /queue/clear"; do
  check "a rebound $route is refused" rebound $route
done
check "the device's own address is still served" answers_status
check "and its own name" eval '[ "$(curl -s -m 5 -o /dev/null -w "%{http_code}" -H "Host: $(hostname):$P" "$U/status")" = 200 ]'
stop_daemon >/dev/null

# --- 300 idle connections against 256 descriptors
for i in 1 2 3; do cp "$T/one.wav" "$M/t$i.wav"; done
bash -c 'ulimit -n 256 && exec "$0" "$@"' "$V" -http "$P" "$M/t1.wav" "$M/t2.wav" "$M/t3.wav" >"$T/b.out" 2>"$T/b.err" &
DPID=$!; pids+=("$DPID")
check "daemon answers under 256 descriptors" wait_ready
check "its queue holds the three tracks" wait_for 20 eval '[ "$(queue_len)" = 3 ]'
python3 - "$P" >"$T/idle.out" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for _ in range(300):
    conns.append(socket.create_connection(("127.0.0.1", port)))
print(len(conns), flush=True)
time.sleep(600)  # held open until the test is done
PY
IDLE=$!; pids+=("$IDLE")

check "300 connections opened" wait_for 20 eval '[ "$(cat "$T/idle.out")" = 300 ]'
status_fast() {
  local t0 t1
  t0=$(date +%s%N)
  answers_status || return 1
  t1=$(date +%s%N)
  [ $(((t1 - t0) / 1000000)) -lt 1000 ]
}
check "/status answers within 1 s with them open" status_fast
check "no track left the queue" eval '[ "$(queue_len)" = 3 ]'
ACCEPTS=$(count_log "$T/b.err" "http: accept")
check "the log holds at most a few accept lines ($ACCEPTS)" [ "$ACCEPTS" -le 3 ]
kill "$IDLE" 2>/dev/null; wait "$IDLE" 2>/dev/null
check "the daemon is alive" alive
stop_daemon >/dev/null

# --- 200 event streams that never read, with 20,000 entries queued
N=20000
many_links "$T/one.wav" "$M/many" $N 1000 wav
find "$M/many" -name '*.wav' | sort >"$T/many.m3u"
start_daemon c -http "$P" "$T/many.m3u"
check "daemon answers with 20,000 entries on the way" wait_ready
check "the queue holds all 20,000" wait_for 120 eval '[ "$(queue_len)" = $N ]'
BASE=$(rss_mb)
python3 "$SRC/tests/common/stalled_streams.py" "$P" 200 >"$T/streams.out" &
STREAMS=$!; pids+=("$STREAMS")
check "200 streams opened" wait_for 20 eval '[ "$(cat "$T/streams.out")" = 200 ]'
# Queue edits publish the whole 20,000-entry list to every stream.
PEAK=0
for i in $(seq 1 5); do
  curl -s -m 10 -o /dev/null -X POST -d '{"from":0,"to":1}' "$U/queue/move"
  r=$(rss_mb); [ -n "$r" ] && [ "$r" -gt "$PEAK" ] && PEAK=$r
done
for i in $(seq 1 20); do
  r=$(rss_mb); [ -n "$r" ] && [ "$r" -gt "$PEAK" ] && PEAK=$r
  sleep 0.1
done
under "resident memory stays under 100 MB (from $BASE MB, peak $PEAK MB)" "$PEAK" 100
check "the daemon answers meanwhile" answers_status
kill "$STREAMS" 2>/dev/null; wait "$STREAMS" 2>/dev/null
stop_daemon >/dev/null

# Each stream opened after a queue edit gets an opening of its own (2 MB)
# and holds the lists of the edits after it: stalled ones may not add up.
# A fresh daemon, so its peak is this part's own.
start_daemon d -http "$P" "$T/many.m3u"
check "the queue holds all 20,000 again" wait_for 120 eval '[ "$(queue_len)" = $N ]'
python3 - "$P" >"$T/edits.out" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for _ in range(120):
    e = socket.create_connection(("127.0.0.1", port))
    e.sendall(b'POST /queue/move HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n'
              b'Content-Length: 17\r\n\r\n{"from":0,"to":1}')
    e.recv(4096)
    e.close()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conns.append(s)
    time.sleep(0.02)
print(len(conns), flush=True)
time.sleep(600)  # never reads
PY
EDITS=$!; pids+=("$EDITS")
PEAK=0
while ! [ -s "$T/edits.out" ] && kill -0 "$EDITS" 2>/dev/null; do
  r=$(rss_mb); [ -n "$r" ] && [ "$r" -gt "$PEAK" ] && PEAK=$r
  sleep 0.05
done
for i in $(seq 1 20); do
  r=$(rss_mb); [ -n "$r" ] && [ "$r" -gt "$PEAK" ] && PEAK=$r
  sleep 0.1
done
# Without the bound on what stalled streams hold this passes 170 MB and keeps
# growing with every edit; with it, 105-124 MB were seen (the queue JSON of
# each edit is built while the older texts are still held).
check "120 edits, each followed by a stalled stream, were made" [ "$(cat "$T/edits.out")" = 120 ]
under "... and stay under 150 MB (peak $PEAK MB)" "$PEAK" 150
check "the daemon answers after them" answers_status
kill "$EDITS" 2>/dev/null; wait "$EDITS" 2>/dev/null
stop_daemon >/dev/null
finish "$T/a.err" "$T/b.err" "$T/c.err" "$T/d.err"
