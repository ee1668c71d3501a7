#!/usr/bin/env bash
# Texts that are not UTF-8 on their way to D-Bus signals. Old files carry
# Latin-1 in two places: ID3v2.3 frames marked ISO-8859-1 (the tag reader
# decodes those, so the title arrives with its accents) and the file name
# itself (raw bytes, which D-Bus refuses in a string: the signal must still
# arrive, each bad byte replaced by U+FFFD). Covered: trackInfo from Latin-1
# tags, trackInfo whose title falls back to a Latin-1 file name, the
# "Cannot play" notice of such a name, and the queue list holding them.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false}'
M="$T/music"
mkdir -p "$M"
R=$'\xef\xbf\xbd'  # U+FFFD in UTF-8

# An MP3 without tags, then an ID3v2.3 tag written byte by byte in front of
# it: TIT2 and TPE1 with text encoding 0 (ISO-8859-1).
sox -n -r 44100 -c 2 -b 16 "$T/w.wav" synth 2 sine 440 vol 0.5
lame --quiet -b 128 "$T/w.wav" "$T/plain.mp3"
id3v23_latin1() {  # id3v23_latin1 OUT TITLE_BYTES ARTIST_BYTES (bytes as \x escapes)
  python3 - "$@" <<'PY'
import sys
out, title, artist = sys.argv[1], sys.argv[2], sys.argv[3]
def raw(s):  # the \xNN escapes of the shell argument, as bytes
    return s.encode("latin-1").decode("unicode_escape").encode("latin-1")
def frame(fid, text):
    body = b"\x00" + raw(text)  # encoding 0: ISO-8859-1
    return fid + len(body).to_bytes(4, "big") + b"\x00\x00" + body
frames = frame(b"TIT2", title) + frame(b"TPE1", artist)
size = len(frames)
syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
sys.stdout.buffer.write(b"ID3\x03\x00\x00" + syncsafe + frames)
PY
}
cafe="$M/caf"$'\xe9'".mp3"
naive="$M/na"$'\xef'"ve.mp3"
deja="$M/d"$'\xe9'"j"$'\xe0'".mp3"
{ id3v23_latin1 x 'Caf\xe9 cr\xe8me' 'Beyonc\xe9'; cat "$T/plain.mp3"; } >"$cafe"
cp "$T/plain.mp3" "$naive"
printf 'not audio at all\n' >"$deja"

check "the tag reader sees the Latin-1 title" \
  eval '"${VELMO_TOOL:-false}" tags "$cafe" 2>/dev/null | grep -qF "Café crème"'

monitor_members a trackInfo playingState notice queueList
MON="$T/a.mon"
start_daemon a "$cafe" "$deja" "$naive"
LOG="$T/a.err"
check "daemon answers" wait_ready

track_strings() {  # MONFILE: each trackInfo's title and artist, "title|artist" per line
  awk '
    /^signal / { on = ($NF == "member=trackInfo"); k = 0; next }
    on && /^ *string "/ { s = $0; sub(/^ *string "/, "", s); sub(/"$/, "", s); v[++k] = s
                          if (k == 2) print v[1] "|" v[2] }' "$1"
}
has_track() { track_strings "$MON" | grep -qxF -- "$1"; }
check "trackInfo carries the Latin-1 tags decoded (Café crème by Beyoncé)" \
  wait_for 15 has_track "Café crème|Beyoncé"
check "trackInfo arrives for the file with a Latin-1 name and no tags, U+FFFD in its title" \
  wait_for 20 has_track "na${R}ve|"
check "the Cannot play notice of a Latin-1 name arrives, U+FFFD for each bad byte" \
  wait_for 20 eval 'signal_strings "$MON" notice | grep -qxF -- "Cannot play: d${R}j${R}"'

# The queue list is JSON: a bad byte is written as U+FFFD (escaped or not).
paths() { last_list "$MON" | list_paths | sed "s/$R/\\\\ufffd/g"; }
check "the queue list holds both Latin-1 names, bad bytes as U+FFFD" \
  wait_for 10 eval '[ "$(paths)" = "$(printf "%s\n" "$M/caf\\ufffd.mp3" "$M/na\\ufffdve.mp3")" ]'
check "playingState still arrives" [ -n "$(signal_bools "$MON" playingState | tail -1)" ]
check "the daemon answers" ready

finish "$LOG"
