#!/usr/bin/env bash
# Online enrichment against stand-in services over real HTTP: the real
# daemon on a private bus with a real library file. The stand-in answers
# from a table per case and records every request. Pauses the scanner would
# sit out (5 s after a lookup, minutes after a refusal) are ended by a
# rescan request, which is what the scanner does when analysis comes in.
source "$(dirname "$0")/queue_lib.bash"
command -v sqlite3 >/dev/null || { echo "sqlite3 missing"; exit 1; }

start_services
DB="$T/data/zq.orvane/velmo/library.db"
ART="$T/cache/zq.orvane/velmo/art"
REQ="$T/requests.jsonl"
: >"$REQ"

# --- The stand-in, with the answers of every case below.
PNG_HEX=89504e470d0a1a0a0000000d49484452
JPG_HEX=ffd8ffe000104a464946
cat >"$T/table.json" <<'JSON'
[
 {"path": "/api/get", "match": {"track_name": "Timed Song"},
  "answers": [{"status": 200, "json": {"syncedLyrics": "[00:01.00] First line\n[00:02.50] Second line", "plainLyrics": "First line\nSecond line"}}]},
 {"path": "/api/get", "match": {"track_name": "Plain Song"},
  "answers": [{"status": 200, "json": {"syncedLyrics": null, "plainLyrics": "Only words"}}]},
 {"path": "/api/get", "match": {"track_name": "Nowhere"}, "answers": [{"status": 404, "body": "{}"}]},
 {"path": "/api/get", "match": {"track_name": "Rock & \"Roll\" + 1/2 über"},
  "answers": [{"status": 200, "json": {"plainLyrics": "odd"}}]},
 {"path": "/api/get", "match": {"track_name": "Not JSON"}, "answers": [{"status": 200, "body": "<html>"}]},
 {"path": "/api/get", "match": {"track_name": "Huge"}, "answers": [{"status": 200, "size": 2000000}]},
 {"path": "/api/get", "match": {"track_name": "Bad Request"}, "answers": [{"status": 400, "body": "bad"}]},
 {"path": "/api/get", "match": {"track_name": "Down Song"},
  "answers": [{"status": 503, "body": "down"}, {"action": "close"}, {"status": 404, "body": "{}"}]},
 {"path": "/api/get", "match": {"track_name": "Slow Song"},
  "answers": [{"action": "hang"}, {"status": 404, "body": "{}"}]},
 {"path": "/api/get", "match": {"track_name": "Busy Song"},
  "answers": [{"status": 429, "body": "slow down"}, {"status": 404, "body": "{}"}]},
 {"path": "/api/get", "match": {"track_name": "Live Song"},
  "answers": [{"status": 200, "json": {"syncedLyrics": "[00:00.50] Hello live", "plainLyrics": "Hello live"}}]},

 {"path": "/api/v1/json/testkey/search.php", "match": {"s": "Alpha"},
  "answers": [{"status": 200, "json": {"artists": [{"strBiographyEN": "Alpha bio", "strArtistThumb": "{base}/img/alpha.jpg"}]}}]},
 {"path": "/api/v1/json/testkey/search.php", "match": {"s": "Beta"}, "answers": [{"status": 200, "json": {"artists": null}}]},
 {"path": "/api/v1/json/testkey/search.php", "match": {"s": "Gamma"},
  "answers": [{"status": 500, "body": "oops"}, {"status": 200, "json": {"artists": []}}]},
 {"path": "/api/v1/json/testkey/searchalbum.php", "match": {"s": "Alpha", "a": "First"},
  "answers": [{"status": 200, "json": {"album": [{"strAlbumThumb": "{base}/img/first.png", "strDescriptionEN": "First desc", "intTotalTracks": "11", "intYearReleased": "1999"}, {"strAlbumThumb": "{base}/img/wrong.jpg"}]}}]},
 {"path": "/api/v1/json/testkey/searchalbum.php", "match": {"s": "Alpha", "a": "Second"},
  "answers": [{"status": 200, "json": {"album": [{"strAlbumThumb": "{base}/img/second.jpg", "intTotalTracks": "12"}]}}]},
 {"path": "/api/v1/json/testkey/searchalbum.php", "match": {"s": "Alpha", "a": "Fourth"},
  "answers": [{"status": 200, "json": {"album": [{"strAlbumThumb": "{base}/img/fourth.jpg", "intTotalTracks": 12}]}}]},
 {"path": "/api/v1/json/testkey/searchalbum.php", "match": {"s": "Beta", "a": "Third"},
  "answers": [{"status": 200, "json": {"album": [{"strAlbumThumb": "{base}/img/third.jpg", "intTotalTracks": "9 tracks", "intYearReleased": "0"}]}}]},
 {"path": "/img/alpha.jpg", "answers": [{"status": 200, "hex": "JPG_HEX"}]},
 {"path": "/img/first.png", "answers": [{"status": 200, "hex": "PNG_HEX"}]},
 {"path": "/img/third.jpg", "answers": [{"status": 200, "hex": "JPG_HEX"}]}
]
JSON
sed -i "s/\"PNG_HEX\"/\"$PNG_HEX\"/; s/\"JPG_HEX\"/\"$JPG_HEX\"/g" "$T/table.json"
python3 "$SRC/tests/integration/fake_services.py" "$T/table.json" "$REQ" "$T/port" 2>"$T/fake.err" &
pids+=($!)
wait_for 20 test -s "$T/port" || { echo "stand-in did not start"; cat "$T/fake.err"; exit 1; }
BASE="http://127.0.0.1:$(cat "$T/port")"
export VELMO_LRCLIB_URL="$BASE" VELMO_AUDIODB_URL="$BASE" VELMO_AUDIODB_KEY=testkey

# --- Helpers.
sql() { sqlite3 -cmd ".timeout 5000" "$DB" "$@"; }
nreq() { wc -l <"$REQ"; }
# Field F of request N (1-based) as JSON text, e.g. req 3 query.
req() { sed -n "${1}p" "$REQ" | python3 -c "import json,sys; r=json.load(sys.stdin); print(r$2)"; }
reqs_for() { grep -c -- "$1" "$REQ"; }  # requests whose line holds TEXT
status_json() { call GetStatus | sed -n 's/^ *string "\(.*\)"$/\1/p' | sed 's/\\"/"/g'; }
phase_is() { status_json | grep -qF "\"enrichPhase\":\"$1\""; }
KICK="$T/kick.wav"
tone "$KICK" 0.5 440
# A rescan request: ends any pause of the scanner at once.
kick() { call RescanTrack "string:$KICK" >/dev/null; }
# Kicks every second until the command succeeds.
drive() {
  local end=$((SECONDS + 40))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    kick; sleep 1
  done
}
# No request arrives during the next SECONDS (nothing else is done meanwhile).
quiet_for() {
  local n; n=$(nreq); sleep "$1"; [ "$(nreq)" -eq "$n" ]
}
status_has() { status_json | grep -qF -- "$1"; }
reqs_at_least() { [ "$(grep -c -- "$1" "$REQ")" -ge "$2" ]; }  # reqs_at_least TEXT N
queue_empty() { [ "$(sql "SELECT COUNT(*) FROM enrich_queue")" = 0 ]; }
artist_searches_at_least() { [ "$(tail -n +$((m0 + 1)) "$REQ" | grep -c 'search.php')" -ge "$1" ]; }
no_row() { [ -z "$(sql "SELECT 1 FROM meta_lyrics WHERE title = '$1'")" ]; }
not_queued() { ! queued "$1"; }
not_in_file() { ! grep -qF -- "$1" "$2"; }
albums_at_least() { [ "$(sql "SELECT COUNT(*) FROM meta_albums")" -ge "$1" ]; }
only_art_files() { [ -z "$(ls -A "$ART" | grep -v '_meta\.\(jpg\|png\)$')" ]; }
ua_ok() { [[ "$(sed -n 1p "$REQ")" =~ \"User-Agent\":\ \"velmo/[0-9.]+\" ]]; }

# --- Both settings off: a library with work in it, and nothing is asked.
settings '{"enrichLyrics":false,"enrichMeta":false}'
start_daemon off
wait_ready || { echo "daemon not ready"; finish "$T/off.err"; }
# The file appears before its tables have all their columns.
schema_ready() { sql "SELECT title, artist, album FROM tracks LIMIT 0; SELECT path FROM enrich_queue LIMIT 0" >/dev/null 2>&1; }
wait_for 20 schema_ready
sql "INSERT INTO tracks (path, mtime, title, artist, album) VALUES ('/x/off.flac', 1, 'Off Song', 'Offband', 'Offdisc');
     INSERT INTO enrich_queue (path, added_at) VALUES ('/x/off.flac', 1);"
kick
check "settings off: the scanner goes idle after a request" wait_log "$T/off.err" "scanner: scanning $KICK" 20
check "settings off: nothing is requested" quiet_for 2
check "settings off: the queue entry stays" test "$(sql "SELECT COUNT(*) FROM enrich_queue")" = 1
stop_daemon
sql "DELETE FROM tracks WHERE path = '/x/off.flac'; DELETE FROM enrich_queue;"

# --- Lyrics.
i=0
lyr() {  # lyr TITLE ARTIST ALBUM DURATION_MS: a queued track, oldest first
  i=$((i + 1))
  sql "INSERT INTO tracks (path, mtime, title, artist, album, duration_ms) VALUES ('/x/$i.flac', 1, '$(sed "s/'/''/g" <<<"$1")', '$2', '$3', $4);
       INSERT INTO enrich_queue (path, added_at) VALUES ('/x/$i.flac', $i);"
}
lyr "Timed Song" "Band" "Disc" 215350
lyr "Plain Song" "Band" "" 0
lyr "Nowhere" "Band" "" 1000
lyr 'Rock & "Roll" + 1/2 über' "AC/DC" "" 1000
lyr "Not JSON" "Band" "" 1000
lyr "Huge" "Band" "" 1000
lyr "Bad Request" "Band" "" 1000
lyr "Down Song" "Band" "" 1000
lyr "Slow Song" "Band" "" 1000
lyr "Busy Song" "Band" "" 1000
LIVE="$T/live.flac"
sox -n -r 8000 -c 1 -b 16 "$T/live.wav" synth 300 sine 330 vol 0.3
flac -s -f -o "$LIVE" "$T/live.wav" && rm -f "$T/live.wav"
metaflac --set-tag=TITLE="Live Song" --set-tag=ARTIST=Band "$LIVE"

settings '{"enrichLyrics":true,"enrichMeta":false}'
start_daemon lyr
wait_ready || { echo "daemon not ready"; finish "$T/lyr.err"; }
monitor lyr
call AddTrack "string:$LIVE" >/dev/null

row() { sql "SELECT COALESCE(lrc_text,'-') || '|' || COALESCE(plain_text,'-') FROM meta_lyrics WHERE title = '$1'"; }
queued() { [ "$(sql "SELECT COUNT(*) FROM enrich_queue e JOIN tracks t ON t.path = e.path WHERE t.title = '$1'")" = 1 ]; }
stored() { [ -n "$(row "$1")" ]; }

check "first lookup: the timed lyrics, without waiting for a pause" wait_for 20 stored "Timed Song"
check "timed lyrics stored" test "$(row "Timed Song")" = $'[00:01.00] First line\n[00:02.50] Second line|First line\nSecond line'
check "query: keys in order, duration 215350 ms as 215.3" \
  test "$(req 1 "['query']")" = "album_name=Disc&artist_name=Band&duration=215.3&track_name=Timed+Song"
check "User-Agent names the program and its version" ua_ok
check "log: fetching and stored" in_log "$T/lyr.err" 'enricher: stored lyrics for "Timed Song" (timed=2 lines, plain=true)'
check "status: rate-limited through the pause after a lookup" wait_for 20 phase_is "rate-limited"

drive stored "Plain Song"
check "plain lyrics stored" test "$(row "Plain Song")" = "-|Only words"
check "duration 0 and no album: neither parameter" test "$(req 2 "['query']")" = "artist_name=Band&track_name=Plain+Song"
drive stored "Nowhere"
check "404: an empty row" test "$(row "Nowhere")" = "-|-"
drive stored 'Rock & "Roll" + 1/2 über'
check "quotes, &, +, / and non-ASCII escaped in the query" \
  test "$(req 4 "['query']")" = "artist_name=AC%2FDC&duration=1.0&track_name=Rock+%26+%22Roll%22+%2B+1%2F2+%C3%BCber"
drive stored "Not JSON"
check "a body that is not JSON: an empty row and an error" test "$(row "Not JSON")" = "-|-"
drive stored "Huge"
check "a huge body: an empty row" test "$(row "Huge")" = "-|-"
check "huge body reported" status_has 'lyrics "Huge": status 200: GET '

drive reqs_at_least 'Bad+Request' 3
check "400 three times: gave up with an empty row" wait_for 20 stored "Bad Request"
check "400: three attempts logged" in_log "$T/lyr.err" 'enricher: giving up on "Bad Request" after 3 attempts'
check "400: attempts 1 and 2 backed off" in_log "$T/lyr.err" "enricher: rate limited (400), attempt 2/3, backing off 3 minutes"
check "400: no longer queued" not_queued 'Bad Request'

drive reqs_at_least 'Down+Song' 1
# Once the failure is reported the lookup is over: then nothing was stored.
check "503: reported with its status" wait_for 20 status_has 'lyrics "Down Song": status 503: lrclib: status 503'
check "503: no row" no_row 'Down Song'
check "503: the entry is kept" queued "Down Song"
check "503: backing off" wait_log "$T/lyr.err" "enricher: lyrics service unavailable, backing off 5 minutes" 20
drive reqs_at_least 'Down+Song' 2
check "closed connection: reported as status 0" wait_for 20 status_has 'lyrics "Down Song": status 0: GET '
check "closed connection: still no row" no_row 'Down Song'
drive stored "Down Song"
check "the same track tried again first once the service is back" test "$(row "Down Song")" = "-|-"

# A hung service: the 10 s time-out ends the lookup, nothing is stored.
drive reqs_at_least 'Slow+Song' 1
check "hung service: timed out as a network failure" wait_log "$T/lyr.err" "(status 0)" 20
check "hung service: entry kept" queued "Slow Song"
drive stored "Slow Song"

# 429: a 5-minute back-off; no request comes while it lasts.
drive reqs_at_least 'Busy+Song' 1
check "429: backing off 5 minutes" wait_log "$T/lyr.err" "enricher: rate limited, backing off 5 minutes" 20
check "429: status phase rate-limited" phase_is "rate-limited"
check "429: entry kept, attempts untouched" test "$(sql "SELECT attempts FROM enrich_queue WHERE path='/x/10.flac'")" = 0
check "429: no request during the back-off" quiet_for 2
drive stored "Busy Song"
check "429: a request ended the back-off and the track was tried again" test "$(reqs_for 'Busy+Song')" = 2

# The current track's lyrics are sent again once its lookup completes.
drive stored "Live Song"
check "lyrics signal re-sent for the current track" wait_for 20 grep -qF 'Hello live' "$T/lyr.mon"
check "GetStatus lists the errors" status_has '"errors":["'
check "nothing left in the queue" wait_for 20 queue_empty
stop_daemon

# --- Album and artist information.
sql "DELETE FROM tracks WHERE path LIKE '/x/%' OR path = '$LIVE'"
meta() {  # meta PATH ARTIST ALBUM [IS_TEMP] [ALBUM_ARTIST]
  sql "INSERT INTO tracks (path, mtime, title, artist, album, is_temp, album_artist) VALUES ('$1', 1, 't', '$2', '$3', ${4:-0}, '${5:-}')"
}
meta /m/1.flac Alpha First 0 Various
meta /m/2.flac Alpha Second
meta /m/3.flac Beta Third
meta /m/4.flac Gamma ""
meta /m/6.flac Alpha Fourth
meta /m/5.flac "Temp Person" "Temp Album" 1
mkdir -p "$ART"
SECOND_STEM=$(python3 -c "import zlib; print('%08x' % zlib.crc32(b'Alpha_Second'))")_meta
FIRST_STEM=$(python3 -c "import zlib; print('%08x' % zlib.crc32(b'Alpha_First'))")_meta
ALPHA_STEM=$(python3 -c "import zlib; print('%08x' % zlib.crc32(b'artist_Alpha'))")_meta
printf 'cached' >"$ART/$SECOND_STEM.jpg"
m0=$(nreq)

settings '{"enrichLyrics":false,"enrichMeta":true}'
start_daemon meta
wait_ready || { echo "daemon not ready"; finish "$T/meta.err"; }
mreq() { tail -n +$((m0 + 1)) "$REQ"; }
mpaths() { mreq | python3 -c "import json,sys; [print(json.loads(l)['path'] + '?' + json.loads(l)['query']) for l in sys.stdin]"; }
nmeta() { mreq | wc -l; }
# The first two lookups with the scanner's own pause between them.
check "artist lookups: two without a kick" wait_for 30 artist_searches_at_least 2
# A lookup waits about 5 s for the next unless an analysis request comes
# in between (the restored queue's scans may): log times are whole seconds.
paused_between_lookups() {
  python3 - "$T/meta.err" <<'PY'
import re, sys, datetime
last, scanned, pairs, bad = None, False, 0, []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\d+/\d+/\d+ \d+:\d+:\d+) (.*)", line)
    if not m:
        continue
    t = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")
    if m.group(2).startswith("scanner: scanning"):
        scanned = True
    elif m.group(2).startswith("enricher: fetching"):
        if last is not None and not scanned:
            pairs += 1
            if (t - last).total_seconds() < 4:
                bad.append(m.group(2))
        last, scanned = t, False
sys.exit(0 if pairs >= 1 and not bad else 1)
PY
}
check "Gamma's 500: reported" wait_for 20 status_has 'artist "Gamma": audiodb: status 500'
check "Gamma's 500: no row yet" test -z "$(sql "SELECT 1 FROM meta_artists WHERE artist='Gamma'")"
check "Gamma's 500: backing off" wait_log "$T/meta.err" "enricher: metadata service unavailable, backing off 5 minutes" 20
drive albums_at_least 4
mpaths >"$T/meta.order"
mreq >"$T/meta.requests"
check "artists before albums" bash -c "awk '/search.php/{if(a)bad=1} /searchalbum.php/{a=1} END{exit bad}' '$T/meta.order'"
check "the artist is searched by the artist column" grep -q 'searchalbum.php?s=Alpha&a=First' "$T/meta.order"
check "temporary uploads never looked up" not_in_file Temp "$T/meta.order"
check "Gamma tried again after the back-off" test "$(grep -c 'search.php?s=Gamma' "$T/meta.order")" = 2
check "the scanner pauses about 5 s between lookups" paused_between_lookups
check "rows: four artists with their values" test "$(sql "SELECT artist || ':' || COALESCE(bio,'-') || ':' || (image_url IS NOT NULL) FROM meta_artists ORDER BY artist" | tr '\n' ' ')" = "Alpha:Alpha bio:1 Band:-:0 Beta:-:0 Gamma:-:0 "
check "album First: count, year, description" test "$(sql "SELECT track_count || ':' || year || ':' || description FROM meta_albums WHERE album='First'")" = "11:1999:First desc"
check "album Fourth: a number for a string reads as nothing found" test "$(sql "SELECT COALESCE(track_count,'-') || ':' || COALESCE(year,'-') || ':' || COALESCE(image_url,'-') FROM meta_albums WHERE album='Fourth'")" = "-:-:-"
check "album Second: cover address kept, 12 tracks" test "$(sql "SELECT track_count || ':' || image_url FROM meta_albums WHERE album='Second'")" = "12:$BASE/img/second.jpg"
check "a cached cover is not requested" not_in_file second.jpg "$T/meta.requests"
check "album Third: year 0 stored as NULL, count from '9 tracks'" test "$(sql "SELECT track_count || ':' || COALESCE(year,'-') FROM meta_albums WHERE album='Third'")" = "9:-"
check "cover downloaded as PNG by its signature" cmp -s "$ART/$FIRST_STEM.png" <(xxd -r -p <<<"$PNG_HEX")
check "artist image downloaded" test -s "$ART/$ALPHA_STEM.jpg"
check "only the first element's cover" not_in_file wrong.jpg "$T/meta.order"
check "no temporary file left in the art cache" only_art_files
check "a cached cover is not downloaded again" test "$(cat "$ART/$SECOND_STEM.jpg")" = cached
stop_daemon

finish "$T/lyr.err" "$T/meta.err" "$T/off.err"
