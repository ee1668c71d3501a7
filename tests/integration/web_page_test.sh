#!/usr/bin/env bash
# The web remote page in a real headless chromium (tests/browser/page_test.js
# through playwright-core) against the real daemon: tagged FLAC tracks made by
# sox and flac, a 75-minute one, and files whose names carry an apostrophe,
# a double quote and markup, played on a PulseAudio null sink. Screenshots of
# the phone and wide layouts are kept in $VELMO_ARTIFACTS (or web_page_artifacts
# in the working folder).
SRC=${VELMO_SRC:?VELMO_SRC must name the source tree}
CHROMIUM=${VELMO_CHROMIUM:-/usr/bin/chromium}
BROWSER_DIR="$SRC/tests/browser"
missing=""
[ -x "$CHROMIUM" ] || missing="$missing chromium"
command -v node >/dev/null || missing="$missing node"
[ -d "$BROWSER_DIR/node_modules/playwright-core" ] || missing="$missing tests/browser/node_modules"
if [ -n "$missing" ]; then
  # CI installs both (scripts/deps.sh --test, npm ci in scripts/test.sh):
  # there a missing one is a failure, not a reason to skip.
  if [ -n "${CI:-}" ]; then echo "FAIL missing:$missing"; exit 1; fi
  echo "skipped: missing$missing (scripts/deps.sh --test; npm ci --prefix tests/browser)"
  exit 0
fi

source "$(dirname "$0")/queue_lib.bash"
start_services
P=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
M="$T/music"
mkdir -p "$M/odd"
settings '{"httpEnabled":true,"httpPort":'"$P"',"musicPaths":[{"path":"'"$M"'","type":"local","label":"Music"}],
 "crossfadeSec":0,"skipSilence":false,"scanLUFS":false,"scanSilence":false,"scanBPM":false,
 "enrichLyrics":false,"enrichMeta":false}'

tagged() {  # tagged FILE SECONDS HZ TITLE: a FLAC by sox and flac, tagged
  sox -n -r 44100 -c 2 -b 16 "$T/.t.wav" synth "$2" sine "$3" vol 0.5
  flac -s -f -T "TITLE=$4" -T "ARTIST=Artist A" -T "ALBUM=Album X" -o "$1" "$T/.t.wav"
  rm -f "$T/.t.wav"
}
tagged "$M/alpha.flac" 120 440 Alpha
tagged "$M/beta.flac" 120 550 Beta
tagged "$M/gamma.flac" 120 660 Gamma
# 75 minutes of silence encodes in a second and takes a few hundred kB.
head -c $((4500 * 8000 * 2)) /dev/zero | flac -s -f --force-raw-format --endian=little --sign=signed \
  --channels=1 --bps=16 --sample-rate=8000 -T "TITLE=Long" -T "ARTIST=Artist B" -o "$M/long.flac" -
for name in "it's" 'say "hi"' '<b>&amp;' '<img src=x onerror=window.__pwned=1>'; do
  tone "$M/odd/$name.flac" 60 330
done

start_daemon a -http "$P" "$M/alpha.flac" "$M/beta.flac" "$M/gamma.flac" "$M/long.flac"
LOG="$T/a.err"
check "daemon answers" wait_ready
check "the web remote listens" wait_log "$LOG" "http: listening on :$P" 20

# Timed lyrics for Alpha, one line every 2 s (the first one made of markup).
DB="$T/data/zq.orvane/velmo/library.db"
add_lyrics() {
  python3 - "$DB" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
lines = ["[00:00.00] <i>la</i> & co"] + ["[%02d:%02d.00] line %d" % (s // 60, s % 60, s // 2) for s in range(2, 120, 2)]
db.execute("INSERT OR REPLACE INTO meta_lyrics (title, artist, duration_ms, lrc_text) VALUES ('Alpha', 'Artist A', 120000, ?)",
           ("\n".join(lines) + "\n",))
db.commit()
PY
}
check "lyrics stored for Alpha" wait_for 20 add_lyrics
# Lyrics are looked up when a track starts: Alpha starts again with them.
check "Alpha restarted" curl -sf -X POST "http://127.0.0.1:$P/playat/0"

ART=${VELMO_ARTIFACTS:-$PWD/web_page_artifacts}
mkdir -p "$ART"
echo "screenshots in $ART"
check "the page in chromium" env VELMO_URL="http://127.0.0.1:$P" VELMO_MUSIC="$M" VELMO_ARTIFACTS="$ART" \
  VELMO_CHROMIUM="$CHROMIUM" timeout 180 node "$BROWSER_DIR/page_test.js"
check "the screenshots were written" eval 'test -s "$ART/wide.png" && test -s "$ART/phone-play.png" && test -s "$ART/phone-queue.png"'
check "the daemon stops cleanly" eval 'stop_daemon; [ $? -eq 0 ]'
finish "$LOG"
