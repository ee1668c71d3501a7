#!/usr/bin/env bash
# The queue against a hostile client on 127.0.0.1, through the real daemon:
# a 100 MiB upload built to keep the tag reader busy does not hold up a
# pause; transport commands are performed or refused (503, Failed), never
# answered success for nothing; 64-bit queue indices name no entry;
# concurrent playlist loads never mix; files that cannot be opened while the
# descriptors run out stay queued.
source "$(dirname "$0")/queue_lib.bash"
start_services
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P=$(free_port)
U="http://127.0.0.1:$P"
settings '{"httpEnabled":true,"httpPort":'"$P"',"crossfadeSec":0,"skipSilence":false,"scanLUFS":false,
 "scanSilence":false,"scanBPM":false,"enrichLyrics":false,"enrichMeta":false}'
M="$T/Music"  # the default music root ($HOME/Music)
mkdir -p "$M/a" "$M/b" "$M/many"
tone "$M/long.wav" 300 440
tone "$M/second.wav" 300 660
for i in $(seq -w 1 20); do
  cp "$M/long.wav" "$M/a/a$i.wav"
  cp "$M/second.wav" "$M/b/b$i.wav"
done
for i in $(seq -w 1 6); do cp "$M/long.wav" "$M/many/m$i.wav"; done

status_field() {  # status_field KEY
  curl -s "$U/status" | python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(json.dumps(v) if not isinstance(v,str) else v)' "$1"
}
queue_files() { curl -s "$U/status" | python3 -c 'import json,sys; q=json.load(sys.stdin)["queue"]; print(" ".join(e["f"].rsplit("/",1)[1] for e in q["items"]) if q else "")'; }
queue_is() { [ "$(queue_files)" = "$1" ]; }
queue_len_is() { [ "$(queue_files | wc -w)" -eq "$1" ]; }
playing_is() { [ "$(status_field playing)" = "$1" ]; }

start_daemon d
check "daemon ready" wait_ready
check "web remote listening" wait_log "$T/d.err" "http: listening" 20

# --- a hostile upload, then a pause
curl -s -o /dev/null -X POST --data-binary '{"path":"'"$M/long.wav"'"}' "$U/queue/add"
check "a track plays" wait_for 20 playing_is true
python3 -c 'import sys; sys.stdout.buffer.write(b"\xff\xfb\x90\x00" * (100 * 1024 * 1024 // 4))' >"$T/hostile.mp3"
upload_then_pause() {
  python3 - "$P" "$T/hostile.mp3" <<'EOF'
import http.client, json, os, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
size = os.path.getsize(path)
b = "velmoboundary"
head = (f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hostile.mp3\"\r\n"
        "Content-Type: audio/mpeg\r\n\r\n").encode()
tail = f"\r\n--{b}--\r\n".encode()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
c.putrequest("POST", "/queue/addfile")
c.putheader("Content-Type", f"multipart/form-data; boundary={b}")
c.putheader("Content-Length", str(len(head) + size + len(tail)))
c.endheaders()
c.send(head)
with open(path, "rb") as f:
    while chunk := f.read(1 << 20):
        c.send(chunk)
c.send(tail)
r = c.getresponse(); r.read()
print("upload", r.status)
t0 = time.monotonic()
p = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
p.request("POST", "/pause", body=b"")
pr = p.getresponse(); pr.read()
while True:
    s = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    s.request("GET", "/status")
    st = json.loads(s.getresponse().read())
    if not st["playing"]:
        break
    if time.monotonic() - t0 > 20:
        break
    time.sleep(0.01)
took = time.monotonic() - t0
print(f"pause {pr.status} paused after {took:.3f} s")
sys.exit(0 if pr.status == 204 and took <= 1.0 else 1)
EOF
}
check "the hostile upload is stored and the pause after it takes effect within 1 s" upload_then_pause
check "the hostile file was queued" wait_log "$T/d.err" "queue: add $T/cache/zq.orvane/velmo/uploads/hostile.mp3" 20

# --- transport commands: each answered success was performed
call ClearAll >/dev/null
curl -s -o /dev/null -X POST --data-binary '{"path":"'"$M/many"'"}' "$U/queue/add"
check "a folder queued" wait_for 20 queue_len_is 6
mark_log "$T/d.err"
next_flood() {
  python3 - "$P" <<'EOF' >"$T/flood.txt"
import http.client, sys, threading
port = int(sys.argv[1])
codes = []
lock = threading.Lock()
def hit():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/next", body=b"")
    r = c.getresponse(); body = r.read()
    with lock:
        codes.append((r.status, body))
ts = [threading.Thread(target=hit) for _ in range(60)]
for t in ts: t.start()
for t in ts: t.join()
print(sum(1 for s, _ in codes if s == 204), sum(1 for s, _ in codes if s == 503),
      sum(1 for s, _ in codes if s not in (204, 503)))
EOF
}
next_flood
read -r ok busy other <"$T/flood.txt"
echo "  60 concurrent POST /next: $ok performed, $busy refused (503), $other other"
check "every POST /next is answered 204 or 503" test "$other" -eq 0
performed() { [ "$(after_mark "$T/d.err" | grep -acF 'queue: next')" -eq "$ok" ]; }
check "every 204 was a next the queue performed" wait_for 20 performed
mark_log "$T/d.err"
callers=()
for i in $(seq 1 30); do call Next >"$T/next.$i" & callers+=($!); done
wait "${callers[@]}"
dok=$(cat "$T"/next.* | grep -c "method return")
dfail=$(cat "$T"/next.* | grep -c "org.freedesktop.DBus.Error.Failed")
echo "  30 concurrent D-Bus Next: $dok performed, $dfail Failed"
check "every D-Bus Next answers a return or Failed" test $((dok + dfail)) -eq 30
dperformed() { [ "$(after_mark "$T/d.err" | grep -acF 'queue: next')" -eq "$dok" ]; }
check "every D-Bus success was a next the queue performed" wait_for 20 dperformed

# --- 64-bit indices
call ClearAll >/dev/null
for f in a01 a02 a03; do curl -s -o /dev/null -X POST --data-binary '{"path":"'"$M/a/$f.wav"'"}' "$U/queue/add"; done
check "three queued" wait_for 20 queue_is "a01.wav a02.wav a03.wav"
for idx in 4294967296 4294967297 18446744073709551616 -4294967296; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$U/queue/$idx")
  check "DELETE /queue/$idx answers 204, 400 or 404 ($code)" test "$code" = 204 -o "$code" = 400 -o "$code" = 404
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$U/playat/$idx")
  check "POST /playat/$idx answers 204, 400 or 404 ($code)" test "$code" = 204 -o "$code" = 400 -o "$code" = 404
done
curl -s -o /dev/null -X DELETE "$U/queue/1"  # a marker the queue has seen everything before it
check "no entry was removed by an index beyond 32 bits" wait_for 20 queue_is "a01.wav a03.wav"
check "and none was played" test "$(curl -s "$U/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["queue"]["current"])')" = 0

# --- concurrent playlist loads
PL="$CFG/playlists"
mkdir -p "$PL"
ls "$M"/a/*.wav >"$PL/A.m3u"
ls "$M"/b/*.wav >"$PL/B.m3u"
A_LIST=$(cd "$M/a" && ls | tr '\n' ' ' | sed 's/ $//')
B_LIST=$(cd "$M/b" && ls | tr '\n' ' ' | sed 's/ $//')
one_of_the_two() { local q; q=$(queue_files); [ "$q" = "$A_LIST" ] || [ "$q" = "$B_LIST" ]; }
for round in 1 2 3; do
  loads=()
  for n in A B A B; do curl -s -o /dev/null -X POST "$U/playlists/$n.m3u" & loads+=($!); done
  wait "${loads[@]}"
  check "round $round: the queue is one whole playlist, never a mix" wait_for 20 one_of_the_two
done

# --- descriptors run out: tracks that cannot be opened stay queued
stop_daemon >/dev/null
settings '{"httpEnabled":true,"httpPort":'"$P"',"crossfadeSec":0,"skipSilence":false,"scanLUFS":true,
 "scanSilence":false,"scanBPM":false,"enrichLyrics":false,"enrichMeta":false,"noAutoplay":true}'
rm -f "$CFG/session.m3u" "$CFG/session_pos.json"
(ulimit -n 256; exec "$V") >"$T/fd.out" 2>"$T/fd.err" &
DPID=$!; pids+=("$DPID")
check "daemon with 256 descriptors ready" wait_ready
check "its web remote listening" wait_log "$T/fd.err" "http: listening" 20
# Idle connections hold every descriptor left.
python3 - "$P" "$T/hold.ready" <<'EOF' &
import socket, sys, time, os
port, flag = int(sys.argv[1]), sys.argv[2]
held = []
for _ in range(400):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        held.append(s)
    except OSError:
        break
open(flag, "w").write(str(len(held)))
while not os.path.exists(flag + ".release"):
    time.sleep(0.05)
EOF
HOLD=$!; pids+=("$HOLD")
check "connections held" wait_for 20 test -s "$T/hold.ready"
echo "  $(cat "$T/hold.ready") idle connections held"
mark_log "$T/fd.err"
call AddTrack string:"$M/many" >/dev/null
failed_for_now() { after_mark "$T/fd.err" | grep -aq "could not be read for now"; }
# Whether the descriptors ran out depends on how many connections the web
# remote keeps open; what must hold either way is checked below.
wait_for 5 failed_for_now && echo "  opening the tracks failed for now while the connections were held" ||
  echo "  the descriptors did not run out (the web remote limits its connections)"
touch "$T/hold.ready.release"
wait "$HOLD" 2>/dev/null
check "the web remote answers again once connections are freed" wait_for 20 eval 'curl -s -m 1 -o /dev/null "$U/status"'
check "no track left the queue" wait_for 20 queue_len_is 6
check "no track was called unplayable" eval '! after_mark "$T/fd.err" | grep -aq "Cannot play"'
check "no library row was removed" eval '! after_mark "$T/fd.err" | grep -aqi "removed from the library"'

# --- a medium taken out: its tracks stay queued and play once it is back
call ClearAll >/dev/null
mkdir -p "$M/usb/stick"
for i in 1 2 3 4; do cp "$M/long.wav" "$M/usb/stick/s$i.wav"; done
mark_log "$T/fd.err"
call AddTrack string:"$M/usb/stick" >/dev/null
check "the stick's tracks are queued" wait_for 20 queue_len_is 4
mv "$M/usb/stick" "$M/usb/away"
check "a track of the missing medium failed for now" wait_for 30 failed_for_now
check "every track of the missing medium stays queued" queue_len_is 4
check "none was called unplayable" eval '! after_mark "$T/fd.err" | grep -aq "Cannot play"'
mv "$M/usb/away" "$M/usb/stick"
mark_log "$T/fd.err"
curl -s -o /dev/null -X POST "$U/playat/3"
curl -s -o /dev/null -X POST "$U/play"
check "once the medium is back its track plays" wait_for 30 playing_is true
check "and is analysed" wait_log "$T/fd.err" "scanner: done $M/usb/stick/s4.wav" 30
check "still every track queued" queue_len_is 4
stop_daemon >/dev/null
finish "$T/d.err" "$T/fd.err"
