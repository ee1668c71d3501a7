#!/usr/bin/env bash
# The web remote under load, for any velmo binary:
#   1. threads and resident memory of the daemon with 0 and with 100 open
#      event streams;
#   2. the time one event (a pause) takes to reach all 100 streams;
#   3. wrk driving GET /status and POST /next together for DURATION seconds
#      from another client while the 100 streams stay open: requests per
#      second, p50 and p99 latency.
# Targets: p99 under 20 ms with 100 streams open; the same thread count with
# 0 and 100 streams; under 64 KiB of resident memory per stream.
# Usage: web_bench.sh VELMO_BIN [DURATION]
set -uo pipefail
V=${1:?velmo binary}
DUR=${2:-30}
SRC=$(cd "$(dirname "$0")/.." && pwd)
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }
source "$SRC/bench/daemon_lib.bash"
bench_start web
P=$(free_port)
settings '{"httpEnabled":true,"httpPort":'"$P"',"crossfadeSec":0,"scanLUFS":false,"scanSilence":false,"enrichLyrics":false,"enrichMeta":false}'
sox -n -r 44100 -c 2 -b 16 "$T/music/long.wav" synth 600 sine 330 vol 0.3
# Enough entries that 30 s of POST /next never runs off the end.
for i in $(seq 1 400); do ln "$T/music/long.wav" "$T/music/t$i.wav"; done

"$V" "$T/music" >"$T/d.out" 2>"$T/d.err" &
DPID=$!; pids+=("$DPID")
U="http://127.0.0.1:$P"
for _ in $(seq 1 300); do curl -s -o /dev/null "$U/status" && break; sleep 0.1; done
for _ in $(seq 1 300); do curl -s "$U/status" | grep -q '"playing":true' && break; sleep 0.1; done

# The job pool starts its workers on demand: let a burst of streams start
# them all before the first count, so the counts compare streams only.
warm=()
for _ in $(seq 1 12); do curl -s -m 1 -o /dev/null "$U/events" & warm+=("$!"); done
wait "${warm[@]}"
mem() { awk '/^VmRSS/{print $2}' "/proc/$DPID/status"; }
threads() { ls "/proc/$DPID/task" | wc -l; }
T0=$(threads); M0=$(mem)

# The streams: a client that opens 100, reports once all have their
# opening events, times one pause reaching all of them, then holds them
# open (reading) until stdin closes.
mkfifo "$T/ctl"
cat >"$T/streams.py" <<'PY'
import os, selectors, socket, sys, time, threading
port, n = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
bufs = {}
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    bufs[s] = b""
def pump(until, timeout=30):
    end = time.time() + timeout
    while not until() and time.time() < end:
        for key, _ in sel.select(0.1):
            try:
                d = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            if d:
                bufs[key.fileobj] += d
pump(lambda: all(b"event: lyrics" in b for b in bufs.values()))
print("open", sum(b"event: lyrics" in b for b in bufs.values()), flush=True)
sys.stdin.readline()  # the driver measured memory and threads
for s in bufs: bufs[s] = b""
c = socket.create_connection(("127.0.0.1", port))
t0 = time.perf_counter()
c.sendall(b"POST /pause HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
seen = {}
def all_seen():
    now = time.perf_counter()
    for s, b in bufs.items():
        if s not in seen and b'"playing":false' in b:
            seen[s] = now
    return len(seen) == n
pump(all_seen)
print("fanout_ms %.1f first_ms %.1f reached %d" % ((max(seen.values()) - t0) * 1000, (min(seen.values()) - t0) * 1000, len(seen)), flush=True)
c.sendall(b"POST /play HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
stop = []
threading.Thread(target=lambda: (sys.stdin.readline(), stop.append(1)), daemon=True).start()
while not stop:
    for key, _ in sel.select(0.2):
        try:
            key.fileobj.recv(65536)
        except BlockingIOError:
            pass
PY
python3 "$T/streams.py" "$P" 100 <"$T/ctl" >"$T/streams.out" &
SPID=$!; pids+=("$SPID")
exec 3>"$T/ctl"
for _ in $(seq 1 300); do grep -q "^open" "$T/streams.out" && break; sleep 0.1; done
sleep 1  # let the allocator settle before reading the resident size
T100=$(threads); M100=$(mem)
echo >&3
for _ in $(seq 1 300); do grep -q "^fanout" "$T/streams.out" && break; sleep 0.1; done

cat >"$T/mix.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("POST", "/next", {["Content-Length"] = "0"}, "")
  end
  return wrk.format("GET", "/status")
end
LUA
wrk -t2 -c8 -d"${DUR}s" --latency -s "$T/mix.lua" "$U" >"$T/wrk.out" 2>&1
T100b=$(threads); M100b=$(mem)
echo >&3
exec 3>&-

echo "== web remote ($(basename "$V"), $DUR s of wrk, 100 open event streams)"
echo "streams: $(head -1 "$T/streams.out")"
echo "threads: $T0 with 0 streams, $T100 with 100 streams, $T100b after wrk"
echo "resident: ${M0} KiB with 0 streams, ${M100} KiB with 100 streams, $(( (M100 - M0) * 1024 / 100 )) bytes per stream; ${M100b} KiB after wrk"
echo "one event to all 100 streams: $(grep '^fanout' "$T/streams.out")"
grep -E "Requests/sec|^ +50%|^ +99%|requests in|Non-2xx|Socket errors" "$T/wrk.out"
