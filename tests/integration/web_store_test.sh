#!/usr/bin/env bash
# What a device on the hotspot can store and reach through the web remote,
# against the real daemon on 127.0.0.1 (private bus, null sink): temporary
# uploads leave the uploads folder with the queue entries that held them and
# are swept at start-up when the restored queue does not name them; adds,
# art and uploads reach only the served folders; the upload quota holds;
# upload names cannot carry control bytes; a file whose name is not UTF-8
# can be browsed and queued.
source "$(dirname "$0")/queue_lib.bash"
start_services
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT"
M="$T/music"
CACHE="$T/cache/zq.orvane/velmo"
UP="$CACHE/uploads"
DB="$T/data/zq.orvane/velmo/library.db"
mkdir -p "$M" "$T/outside" "$CACHE/art"
write_settings() {  # write_settings [EXTRA JSON MEMBERS]
  settings '{"httpEnabled":true,"httpPort":'"$PORT"',"musicPaths":[{"path":"'"$M"'","type":"local","label":"Music"}],
 "crossfadeSec":0,"skipSilence":false,"scanLUFS":false,"scanSilence":false,"scanBPM":false,
 "enrichLyrics":false,"enrichMeta":false,"noAutoplay":true'"${1:+,$1}"'}'
}
write_settings
tone "$M/a.flac" 1 440
tone "$T/up.flac" 1 550
tone "$T/outside/hidden.flac" 1 330
# A Latin-1 name: not UTF-8, tagged so that the entry shows which file it read.
ODD="$M/$(printf 'caf\xe9 \xff.flac')"
tone "$ODD" 1 660
metaflac --set-tag=TITLE=OddOne "$ODD"

start_daemon a
LOG="$T/a.err"
check "daemon answers" wait_ready
check "the web remote listens" wait_log "$LOG" "http: listening on :$PORT" 20

code() { curl -s --max-time 10 -o "$T/body" -w '%{http_code}' "$@"; }
queue_paths() { curl -s "$URL/status" | jq -r '.queue.items[]?.f'; }
queue_len() { curl -s "$URL/status" | jq '.queue.items | length'; }
len_is() { [ "$(queue_len)" = "$1" ]; }
# The uploads folder's files, hidden ones (partial uploads) included.
uploads_count() { find "$UP" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
uploads_are() { [ "$(uploads_count)" = "$1" ]; }
upload_temp() { code -F "file=@$T/up.flac;filename=$1" "$URL/queue/addfile"; }
upload_many() {  # upload_many PREFIX N: N temporary uploads, all answered 204
  local i
  for i in $(seq 1 "$2"); do [ "$(upload_temp "$1$i.flac")" = 204 ] || return 1; done
}

# --- Temporary uploads leave with the queue.
check "10 temporary uploads are answered" upload_many one 10
check "and all of them are queued" wait_for 20 len_is 10
check "ClearAll empties the queue" eval 'call ClearAll >/dev/null && wait_for 20 len_is 0'
check "and the uploads folder" wait_for 20 uploads_are 0
check "no temporary row is left" eval '[ "$(sqlite3 "$DB" "SELECT COUNT(*) FROM tracks WHERE is_temp=1")" = 0 ]'
check "10 more are queued" eval 'upload_many two 10 && wait_for 20 len_is 10'
check "POST /queue/clear answers" eval '[ "$(code -X POST "$URL/queue/clear")" = 204 ]'
check "it leaves the current entry only" wait_for 20 len_is 1
check "and its file alone in the uploads folder" wait_for 20 uploads_are 1
check "which is the one still queued" eval '[ "$(queue_paths)" = "$(find "$UP" -mindepth 1)" ]'

# --- Adds reach only the served folders.
for p in / /proc /proc/self/root/ "$T/outside" "$T/outside/hidden.flac" "$M/../outside"; do
  body=$(jq -cn --arg p "$p" '{path:$p}')
  check "POST /queue/add of $p is refused" eval '[ "$(code -X POST -d "$body" "$URL/queue/add")" = 403 ]'
done
check "POST /queue/add inside the root answers" eval '[ "$(code -X POST -d "{\"path\":\"$M/a.flac\"}" "$URL/queue/add")" = 204 ]'
check "only that add was queued" wait_for 20 eval '[ "$(queue_paths | tail -n +2)" = "$M/a.flac" ]'

# --- A name that is not UTF-8 is browsed and queued.
raw=$(curl -s "$URL/browse" | jq -r '.[] | select(.raw != null) | .raw')
check "/browse hands out a raw name for it" [ -n "$raw" ]
check "and queues the very file" eval '[ "$(code -X POST -d "{\"raw\":\"$raw\"}" "$URL/queue/add")" = 204 ]'
odd_title() { curl -s "$URL/status" | jq -e '.queue.items[] | select(.t == "OddOne")' >/dev/null; }
check "its entry reads the file's own tags" wait_for 20 odd_title

# --- /art opens nothing outside the cache, and never a pipe or a device.
mkfifo "$CACHE/art/fifo.jpg"
ln -s "$T/outside/hidden.flac" "$CACHE/art/out.jpg"
ln -s /dev/zero "$CACHE/art/zero.jpg"
mknod "$CACHE/art/null.jpg" c 1 3 2>/dev/null || echo "note: no right to make a device node; only its link is tried"
for p in "$CACHE/art/fifo.jpg" "$CACHE/art/out.jpg" "$CACHE/art/zero.jpg" "$CACHE/art/null.jpg" \
  "$T/outside/hidden.flac" /dev/zero "$CACHE/art/../../../../outside/hidden.flac"; do
  check "GET /art of $p is refused at once" eval 'c=$(code "$URL/art?path=$p"); [ "$c" = 404 ] || [ "$c" = 403 ]'
done
check "the daemon still answers" wait_ready

# --- Upload names carry no control bytes.
lf_upload() {
  python3 - "$PORT" <<'PY'
import socket, sys
body = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"evil\nname.flac\"\r\n\r\n"
        b"data\r\n--b--\r\n")
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"POST /queue/addfile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
          b"Content-Length: %d\r\n\r\n" % len(body) + body)
print(s.recv(4096).split(b"\r\n")[0].decode())
PY
}
check "an upload name with a line feed is refused" eval '[ "$(lf_upload)" = "HTTP/1.1 400 Bad Request" ]'
check "and stores nothing" uploads_are 1

# --- A restart sweeps what no restored entry names.
kept=$(find "$UP" -mindepth 1)
echo stray >"$UP/stray.flac"
echo partial >"$UP/.upload-00000000deadbeef"
touch -d '2001-01-01' "$UP/stray.flac" "$UP/.upload-00000000deadbeef"
sqlite3 "$DB" "INSERT INTO tracks (path, mtime, is_temp) VALUES ('$UP/stray.flac', 0, 1)"
stop_daemon
write_settings '"uploadQuotaMB":1'
start_daemon b
LOG="$T/b.err"
check "daemon answers again" wait_ready
check "the restored queue holds the kept upload" wait_for 20 eval 'queue_paths | grep -qxF "$kept"'
check "the stray upload and the partial one are gone" eval '[ "$(find "$UP" -mindepth 1)" = "$kept" ]'
stray_rows="SELECT COUNT(*) FROM tracks WHERE path='$UP/stray.flac'"
check "and so is the stray's row" eval '[ "$(sqlite3 "$DB" "$stray_rows")" = 0 ]'

# --- The quota (lowered to 1 MiB here) holds.
head -c $((2 << 20)) /dev/urandom >"$T/big.flac"
before=$(ls -A "$M" | sort)
check "an upload over the quota is refused with 507" \
  eval '[ "$(code -F "file=@$T/big.flac;filename=big.flac" "$URL/upload")" = 507 ]'
check "with an error object" jq -e '.error | test("quota")' "$T/body"
check "and leaves no file" eval '[ "$(ls -A "$M" | sort)" = "$before" ]'
check "nor in the uploads folder" eval '[ "$(find "$UP" -mindepth 1)" = "$kept" ]'
check "a temporary one too" \
  eval '[ "$(code -F "file=@$T/big.flac;filename=big.flac" "$URL/queue/addfile")" = 507 ]'
check "and it leaves nothing either" eval '[ "$(find "$UP" -mindepth 1)" = "$kept" ]'
check "the daemon still answers at the end" wait_ready

stop_daemon
finish "$T/a.err" "$T/b.err"
