#!/usr/bin/env bash
# Bad input, from the command line and over D-Bus: missing files, pipes and
# devices, unreadable and broken playlists, folders of things that are not
# audio (with a link back to themselves), indices out of range, unknown
# repeat modes, and file names with spaces, quotes, markup characters,
# non-ASCII text and bytes that are not UTF-8. Nothing may crash, hang the
# queue or lose the good entries, and the odd names must survive a restart.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"noAutoplay":true,"httpEnabled":false}'
M="$T/music"
J="$T/junk"
mkdir -p "$M" "$J/sub" "$T/bad.m3u"
q="$M/it's \"quoted\" & <tag>.flac"
u="$M/ünïcødé — ✓ 🎵.ogg"
s="$M/two  spaces .wav"
l=$(printf '%s/caf\351 latin1.wav' "$M")
tone "$q" 2 440
tone "$u" 2 550
tone "$s" 2 660
cp "$s" "$l"
mkfifo "$M/pipe.ogg" "$J/pipe.flac"
printf 'this is not audio\n' >"$J/fake.mp3"
printf 'notes\n' >"$J/readme.txt"
printf 'not audio either\n' >"$J/sub/inner.ogg"
ln -s "$J" "$J/sub/back"
{ printf '#EXTM3U\r\n\r\n'; printf '%s\r\n' "it's \"quoted\" & <tag>.flac" "$u" "  two  spaces .wav  " "$l" "gone.mp3"; } >"$M/odd.m3u8"
head -c 70000 /dev/zero | tr '\0' a >"$T/long.m3u"

# --- the command line
start_daemon a "$M/missing.flac" "$M/pipe.ogg" "$T/bad.m3u" "$T/long.m3u" "$M/odd.m3u8"
LOG="$T/a.err"
check "daemon answers" wait_ready
monitor a
MON="$T/a.mon"
check "a missing file is skipped" in_log "$LOG" "skip $M/missing.flac: "
check "a pipe is skipped" in_log "$LOG" "skip $M/pipe.ogg: not a regular file"
check "an unreadable playlist is reported" in_log "$LOG" "m3u: open $T/bad.m3u: not a regular file"
check "a playlist with an endless line is reported" in_log "$LOG" "m3u: read $T/long.m3u: line 1: longer than 64 KiB"
check "the good playlist loads its existing files" in_log "$LOG" "m3u: loaded 4 tracks from $M/odd.m3u8"
call RequestState >/dev/null
good() {
  local list
  list=$(last_list "$MON")
  [ "$(list_current <<<"$list")" = 0 ] || return 1
  # The name that is not UTF-8 is published with U+FFFD in place of its bad byte.
  [ "$(list_paths <<<"$list")" = "$(printf '%s\n' "$q" "$u" "$s" "$M/caf\\ufffd latin1.wav")" ]
}
check "the queue holds the odd names, published as valid JSON" wait_for 5 good

# --- D-Bus: paths that lead nowhere, and a folder of junk
mark_log "$LOG"
for p in "$M/missing.flac" "$M/missing.m3u" "$T/bad.m3u" "$T/long.m3u" /dev/zero "$M/pipe.ogg" "$J"; do
  call AddTrack string:"$p" >/dev/null
done
check "the junk folder offers its audio-named files" wait_new "$LOG" "queue: add $J/sub/inner.ogg" 5
# The junk is taken out again when its analysis fails; the playlists, the
# device and the pipe add nothing (one reader refuses the endless line here
# as on the command line).
check "... each failed analysis is announced" \
  wait_for 10 eval '[ "$(signal_strings "$MON" notice | grep -c "^Cannot play: ")" = 2 ]'
check "... the broken playlists are reported" \
  eval 'after_mark "$LOG" | grep -q "m3u: read $T/long.m3u: line 1: longer than 64 KiB"'
# Every add came before the analyses that failed.
check "... once each, and nothing else was added" \
  [ "$(after_mark "$LOG" | grep -ac 'queue: add ')" = 2 ]
check "... and the entries are taken out again" wait_for 5 good

# --- indices out of range, unknown modes, a missing track to play next
for a in "RemoveTrack int32:-1" "RemoveTrack int32:4" "RemoveTrack int32:2147483647" "MoveTrack int32:0 int32:4" \
  "MoveTrack int32:-1 int32:0" "MoveTrack int32:2 int32:2" "PlayAt int32:-1" "PlayAt int32:99" "Seek int32:-5000"; do
  # shellcheck disable=SC2086
  call $a >/dev/null
done
out=$(call SetRepeat string:All)
check "repeat mode All is refused" grep -q "invalid repeat mode" <<<"$out"
out=$(call SetRepeat string:)
check "an empty repeat mode is refused" grep -q "invalid repeat mode" <<<"$out"
check "indices out of range change nothing" good
call PlayTrackNext string:"$M/ghost.mp3" >/dev/null
check "a missing track to play next is announced" \
  wait_for 10 eval 'signal_strings "$MON" notice | grep -qx "Cannot play: ghost"'
check "... and taken out, the rest kept" wait_for 5 eval 'good || list_is "$MON" 1 "$q" "$u" "$s" "$M/caf\\ufffd latin1.wav"'
check "the daemon still answers" ready

# --- the odd names survive a restart
call Shutdown >/dev/null
wait "$DPID"; st=$?
check "Shutdown exits 0" [ "$st" = 0 ]
check "the session file holds the names byte for byte" [ "$(cat "$CFG/session.m3u")" = "$(printf '%s\n' "$q" "$u" "$s" "$l")" ]
kill "$MPID" 2>/dev/null
monitor b
MON="$T/b.mon"
start_daemon b
check "the session of odd names is restored" wait_log "$T/b.err" "restoring session: 4 tracks" 5
restored() { [ "$(last_list "$MON" | list_paths)" = "$(printf '%s\n' "$q" "$u" "$s" "$M/caf\\ufffd latin1.wav")" ]; }
check "... entry for entry" wait_for 5 restored

finish "$LOG" "$T/b.err"
