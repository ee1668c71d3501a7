#!/usr/bin/env bash
# The MPRIS object with the real desktop client playerctl on a private bus,
# playing through a PulseAudio null sink: status, metadata with the cover as
# a file:// address, play-pause, next, previous, the real position and a
# seek that is announced with Seeked, stop emptying the queue, and Quit
# ending the daemon. PropertiesChanged is recorded with dbus-monitor: it
# carries a track change, a pause and the end, and never the position.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false,"crossfadeSec":0,"skipSilence":false,"scanBPM":false,"enrichLyrics":false,"enrichMeta":false}'
M="$T/music"
mkdir -p "$M"
python3 - "$T/cover.png" <<'PY'
import struct, sys, zlib
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
raw = b"".join(b"\x00" + b"\xff\x00\x00" * 8 for _ in range(8))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
tone "$M/a.flac" 60 440
metaflac --set-tag=TITLE=Alpha --set-tag=ARTIST=Ann --set-tag=ALBUM=Road --import-picture-from="$T/cover.png" "$M/a.flac"
tone "$M/b.flac" 60 880
metaflac --set-tag=TITLE=Beta --set-tag=ARTIST=Bob --set-tag=ALBUM=Road "$M/b.flac"

monitor_members q queueList
QMON="$T/q.mon"
dbus-monitor --session "type='signal',path='/org/mpris/MediaPlayer2'" >"$T/mpris.mon" 2>/dev/null &
pids+=("$!")
start_daemon a "$M/a.flac" "$M/b.flac"
LOG="$T/a.err"
check "daemon answers" wait_ready

pc() { playerctl -p velmo "$@" 2>&1; }
is() { [ "$(pc "${@:2}")" = "$1" ]; }  # is WANT ARGS...: playerctl prints exactly WANT
check "playerctl finds the player" wait_for 20 eval 'playerctl -l 2>/dev/null | grep -qx velmo'
check "status Playing" wait_for 20 is Playing status
check "metadata title" wait_for 20 is Alpha metadata xesam:title
check "metadata artist" is Ann metadata xesam:artist
check "metadata album" is Road metadata xesam:album
check "metadata length (µs)" is 60000000 metadata mpris:length
check "metadata artUrl is a file:// cover" eval '[[ "$(pc metadata mpris:artUrl)" == file:///* ]] && [ -s "$(pc metadata mpris:artUrl | sed "s|^file://||")" ]'
moving() { awk -v p="$(pc position)" 'BEGIN { exit !(p > 0.5) }'; }
check "position reads the real playback position" wait_for 20 moving
check "position 30 seeks" eval 'pc position 30 >/dev/null; wait_for 20 eval "awk -v p=\"\$(pc position)\" \"BEGIN { exit !(p >= 30 && p < 40) }\""'
seeked_to_30() { awk '/member=Seeked/ { on = 1; next } on && /int64/ { print $2; on = 0 }' "$T/mpris.mon" | grep -qx 30000000; }
check "a Seeked signal says 30 s" wait_for 20 seeked_to_30
check "play-pause pauses" eval 'pc play-pause >/dev/null; wait_for 20 is Paused status'
check "play-pause plays again" eval 'pc play-pause >/dev/null; wait_for 20 is Playing status'
check "next plays Beta" eval 'pc next >/dev/null; wait_for 20 is Beta metadata xesam:title'
check "previous plays Alpha again" eval 'pc previous >/dev/null; wait_for 20 is Alpha metadata xesam:title'
check "stop stops" eval 'pc stop >/dev/null; wait_for 20 is Stopped status'
check "stop emptied the queue" wait_for 20 eval '[ "$(last_list "$QMON" | list_len)" = 0 ]'

# What PropertiesChanged carried.
changed() { awk '/^(signal|method|error)/ { on = ($0 ~ /member=PropertiesChanged/) } on' "$T/mpris.mon"; }
# The monitor writes what it saw a little after the daemon acted.
check "PropertiesChanged carried a track change (Metadata with Beta)" wait_for 20 eval 'changed | grep -q "string \"Beta\""'
changed | grep -q 'string "Beta"' || {
  echo "--- PropertiesChanged as recorded (titles and states):"
  changed | grep -E 'member=PropertiesChanged|string "(Alpha|Beta|Playing|Paused|Stopped)"'
} >&2
check "PropertiesChanged carried the pause" wait_for 20 eval 'changed | grep -A1 "string \"PlaybackStatus\"" | grep -q "string \"Paused\""'
check "PropertiesChanged carried the end" wait_for 20 eval 'changed | grep -A1 "string \"PlaybackStatus\"" | grep -q "string \"Stopped\""'
check "Position never appears in PropertiesChanged" eval '! changed | grep -q "string \"Position\""'

check "Quit answers" eval 'dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.velmo /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Quit | grep -q "method return"'
check "Quit ends the daemon cleanly" eval 'wait_exit "$DPID" 20 && [ "$EXIT_STATUS" = 0 ]'
check "Quit saved the session like Shutdown" [ -f "$CFG/session_pos.json" ]
finish "$LOG"
