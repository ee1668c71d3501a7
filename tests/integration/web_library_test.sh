#!/usr/bin/env bash
# The web remote's library, playlist and upload endpoints over real HTTP:
# the daemon on a private bus and a null sink, a real SQLite library, FLAC
# files made by sox and flac, requests made by curl. One happy path per
# endpoint, then the refusals: folders outside the music roots, links out of
# the art cache and the playlist folder, bad upload names, uploads without a
# file part, cut and oversized uploads.
source "$(dirname "$0")/queue_lib.bash"
start_services
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT"
M="$T/music"
CACHE="$T/cache/zq.orvane/velmo"
DB="$T/data/zq.orvane/velmo/library.db"
mkdir -p "$M/CD1" "$T/outside" "$CACHE/art"
settings '{"httpEnabled":true,"httpPort":'"$PORT"',"musicPaths":[{"path":"'"$M"'","type":"local","label":"Music"}],
 "crossfadeSec":0,"skipSilence":false,"scanLUFS":false,"scanSilence":false,"scanBPM":false,
 "enrichLyrics":false,"enrichMeta":false,"noAutoplay":true}'
tone "$M/a.flac" 2 440
tone "$M/CD1/b.flac" 2 660
tone "$T/up.flac" 2 550
echo "secret" >"$T/outside/secret.jpg"
tone "$T/outside/hidden.flac" 1 330
ln -s "$T/outside" "$M/out"
printf '\x89PNG\r\n\x1a\nfake' >"$CACHE/art/cover.png"
ln -s "$T/outside/secret.jpg" "$CACHE/art/leak.jpg"

start_daemon a
LOG="$T/a.err"
check "daemon answers" wait_ready
check "the web remote listens" wait_log "$LOG" "http: listening on :$PORT" 20

# get PATH [CURL ARGS...]: "STATUS\nBODY" of a request.
get() { local p=$1; shift; curl -s --path-as-is -o "$T/body" -w '%{http_code}\n' "$@" "$URL$p" && cat "$T/body"; }
# is PATH EXPECTED [CURL ARGS...]: the status line and body, exactly.
is() {
  local p=$1 want got; shift
  want=$(printf '%s' "$1"); shift  # no trailing line break, as in $(...)
  got=$(get "$p" "$@")
  [ "$got" = "$want" ] || { echo "  $p: got: $got"; echo "  want: $want"; return 1; }
}
queue_paths() { curl -s "$URL/status" | jq -r '.queue.items[]?.f'; }
queue_is() { [ "$(queue_paths)" = "$(printf '%s\n' "$@")" ]; }

# --- Library views.
check "GET /musicpaths" is /musicpaths "200
[{\"path\":\"$M\",\"type\":\"local\",\"label\":\"Music\"}]"
check "GET /browse lists the first root without .." is /browse "200
[{\"name\":\"CD1\",\"path\":\"$M/CD1\",\"isDir\":true},{\"name\":\"a.flac\",\"path\":\"$M/a.flac\",\"isDir\":false}]"
check "GET /browse of a subfolder starts with .." is "/browse?path=$M/CD1" "200
[{\"name\":\"..\",\"path\":\"$M\",\"isDir\":true},{\"name\":\"b.flac\",\"path\":\"$M/CD1/b.flac\",\"isDir\":false}]"
check "GET /browse above the root is refused" is "/browse?path=$M/.." "403
outside music folders"
check "GET /browse with an encoded .. is refused" is "/browse?path=$M%2F%2E%2E%2Foutside" "403
outside music folders"
check "GET /browse through a link out of the root is refused" is "/browse?path=$M/out" "403
outside music folders"
check "GET /art of a PNG cover answers it as image/jpeg" \
  eval '[ "$(curl -s -o "$T/art" -w "%{http_code} %{content_type}" "$URL/art?path=$CACHE/art/cover.png")" = "200 image/jpeg" ] && cmp -s "$T/art" "$CACHE/art/cover.png"'
check "GET /art through a link out of the cache is refused" is "/art?path=$CACHE/art/leak.jpg" "404
404 page not found"
check "GET /art with .. out of the cache is refused" is "/art?path=$CACHE/art/..%2F..%2F..%2F..%2Foutside%2Fsecret.jpg" "404
404 page not found"
check "GET /lyrics while nothing plays" is /lyrics '200
{"title":"","artist":"","timed":[]}'

# Album rows as the scanner writes them (its own reading of tags is tested
# elsewhere): two tracks of one album, listed in track order.
sqlite3 "$DB" "INSERT INTO tracks (path, mtime, title, artist, album, track_num, duration_ms) VALUES
  ('$M/CD1/b.flac', 1, 'Bee', 'Band', 'First', 2, 2000), ('$M/a.flac', 1, 'Ay', 'Band', 'First', 1, 2000)"
check "GET /albums" is /albums '200
[{"artist":"Band","album":"First","trackCount":2}]'
check "GET /albums/tracks" is "/albums/tracks?artist=Band&album=First" "200
[{\"title\":\"Ay\",\"trackNum\":1,\"discNum\":1,\"duration\":2000,\"path\":\"$M/a.flac\"},{\"title\":\"Bee\",\"trackNum\":2,\"discNum\":1,\"duration\":2000,\"path\":\"$M/CD1/b.flac\"}]"
check "GET /albums/tracks without an album" is "/albums/tracks?artist=Band" "400
album required"
check "GET /albums/queue is refused" is /albums/queue "405
POST required"
check "POST /albums/queue" is /albums/queue "204" -X POST -d '{"Artist":"Band","album":"First"}'
check "the album is queued in track order" wait_for 20 queue_is "$M/a.flac" "$M/CD1/b.flac"

# --- Playlists.
check "POST /playlists saves the queue" is /playlists "204" -X POST -d '{"name":"  Web Mix! "}'
check "the playlist file holds the queue" eval '[ "$(cat "$CFG/playlists/Web Mix.m3u")" = "$(printf "#EXTM3U\n%s\n%s" "$M/a.flac" "$M/CD1/b.flac")" ]'
check "GET /playlists" is /playlists '200
[{"name":"Web Mix","file":"Web Mix.m3u"}]'
check "GET /playlists/{file} downloads it" \
  eval 'curl -s -D "$T/hdr" -o "$T/pl" "$URL/playlists/Web%20Mix.m3u" && grep -qi "^content-disposition: attachment; filename=\"Web Mix.m3u\"" "$T/hdr" && grep -qi "^content-type: audio/x-mpegurl" "$T/hdr" && cmp -s "$T/pl" "$CFG/playlists/Web Mix.m3u"'
check "GET /playlists/a%2Fb.m3u is invalid" is "/playlists/a%2Fb.m3u" "400
invalid"
check "GET /playlists/..%2Fsettings.json is invalid" is "/playlists/..%2Fsettings.json" "400
invalid"
ln -s "$T/outside/leak.m3u" "$CFG/playlists/leak.m3u"
printf '%s\n' "$T/outside/hidden.flac" >"$T/outside/leak.m3u"
check "a playlist linked out of the folder is not read" is "/playlists/leak.m3u" "404
404 page not found"
check "nor loaded" is "/playlists/leak.m3u" "404
404 page not found" -X POST
printf '#EXTM3U\n%s\n  # note\n\n' "$M/CD1/b.flac" >"$CFG/playlists/one.m3u"
check "POST /playlists/{file} answers" is "/playlists/one.m3u" "204" -X POST
check "the queue is replaced by the playlist" wait_for 20 queue_is "$M/CD1/b.flac"
check "DELETE /playlists/{file}" is "/playlists/one.m3u" "204" -X DELETE
check "the file is gone" [ ! -e "$CFG/playlists/one.m3u" ]
check "DELETE of a link answers" is "/playlists/leak.m3u" "204" -X DELETE
check "and removes the link, not its target" eval '[ ! -L "$CFG/playlists/leak.m3u" ] && [ -f "$T/outside/leak.m3u" ]'

# --- Uploads.
check "GET /upload is refused" is /upload "405
POST required"
check "POST /upload answers" is /upload "204" -F "file=@$T/up.flac;filename=song.flac"
check "the upload is stored whole in the music folder" cmp -s "$T/up.flac" "$M/song.flac"
check "and queued" wait_for 20 eval 'queue_paths | grep -qx "$M/song.flac"'
check "POST /queue/addfile answers" is /queue/addfile "204" -F "file=@$T/up.flac;filename=temp.flac"
check "the temporary upload is stored in the cache" cmp -s "$T/up.flac" "$CACHE/uploads/temp.flac"
check "and queued" wait_for 20 eval 'queue_paths | grep -qx "$CACHE/uploads/temp.flac"'
check "and marked temporary" [ "$(sqlite3 "$DB" "SELECT is_temp FROM tracks WHERE path='$CACHE/uploads/temp.flac'")" = 1 ]
check "a hidden file name is refused" is /upload "400
invalid file name" -F "file=@$T/up.flac;filename=.hidden.flac"
check "a body without a file part is refused" is /upload '400
multipart: no file part named "file"' -F "other=@$T/up.flac;filename=x.flac"
queued=$(queue_paths)
echo "old copy" >"$M/cut.flac"
# A client that goes away in the middle of the file, once the daemon has
# begun to store it.
began=$(python3 - "$PORT" "$M" <<'PY'
import os, socket, sys, time
data = os.urandom(1 << 20)  # several of the server's read blocks
head = (b"--cutb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.flac\"\r\n\r\n")
body = head + data + b"\r\n--cutb--\r\n"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=cutb\r\n"
          b"Content-Length: %d\r\n\r\n" % len(body) + body[: len(body) // 2])
until = time.time() + 20
while time.time() < until and not any(n.startswith(".upload-") for n in os.listdir(sys.argv[2])):
    time.sleep(0.05)
print("began" if any(n.startswith(".upload-") for n in os.listdir(sys.argv[2])) else "never")
s.close()
PY
)
no_temp() { ! ls -A "$M" | grep -q '^\.upload-'; }
check "the cut upload had begun to be stored" [ "$began" = began ]
check "a cut upload leaves no temporary file" wait_for 20 no_temp
check "and keeps the older file intact" [ "$(cat "$M/cut.flac")" = "old copy" ]
check "and queues nothing" [ "$(queue_paths)" = "$queued" ]
# A declared body beyond 2 GiB is refused before it is read.
big() {
  python3 - "$PORT" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
          b"Content-Length: 2149580800\r\n\r\n--b\r\n")
print(s.recv(4096).split(b"\r\n")[0].decode())
PY
}
check "an upload larger than 2 GiB is refused with 413" eval '[ "$(big)" = "HTTP/1.1 413 Payload Too Large" ]'
check "the daemon still answers" wait_ready

stop_daemon
finish "$LOG"
