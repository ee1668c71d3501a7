#!/usr/bin/env bash
# Album methods on the real daemon: the library it fills itself from tagged
# files, then PlayAlbumAt replacing the real queue under NoAutoplay (the
# start index played, an index outside the album playing the first track)
# and AddAlbumTracks appending.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false,"crossfadeSec":0,"skipSilence":false,"scanBPM":false,"enrichLyrics":false,
 "enrichMeta":false,"noAutoplay":true}'
M="$T/music"
mkdir -p "$M"
for n in 1 2 3; do
  tone "$M/r$n.flac" 30 $((300 + n * 100))
  metaflac --set-tag=TITLE="Road $n" --set-tag=ARTIST=Ann --set-tag=ALBUM=Road --set-tag=TRACKNUMBER=$n "$M/r$n.flac"
done
tone "$M/other.flac" 30 1000

monitor_members a queueList trackInfo playingState
MON="$T/a.mon"
start_daemon a "$M/r3.flac" "$M/r1.flac" "$M/r2.flac" "$M/other.flac"
LOG="$T/a.err"
check "daemon answers" wait_ready
albums() { call GetAlbums | sed -n 's/^ *string "\(.*\)"$/\1/p'; }
check "the library lists the album with three tracks" \
  wait_for 30 eval 'albums | grep -qF "{\"album\":\"Road\",\"albumKey\":\"Ann\",\"artist\":\"Ann\",\"albumArtist\":\"\",\"tracks\":3,"'
check "the album's tracks come in track order" \
  eval 'call GetAlbumTracks string:Road string:Ann | grep -o "\"title\":\"[^\"]*\"" | tr "\n" " " | grep -qx "\"title\":\"Road 1\" \"title\":\"Road 2\" \"title\":\"Road 3\" "'

playing() { [ "$(signal_bools "$MON" playingState | tail -1)" = true ]; }
title_is() { [ "$(signal_first_strings "$MON" trackInfo | tail -1)" = "$1" ]; }
check "PlayAlbumAt(1) answers" eval 'call PlayAlbumAt string:Road string:Ann int32:1 | grep -q "method return"'
check "the album replaced the queue" wait_for 20 list_is "$MON" 1 "$M/r1.flac" "$M/r2.flac" "$M/r3.flac"
check "track 2 plays" wait_for 20 eval 'title_is "Road 2" && playing'
check "PlayAlbumAt(7) answers" eval 'call PlayAlbumAt string:Road string:Ann int32:7 | grep -q "method return"'
check "an index outside the album plays the first track, NoAutoplay or not" \
  wait_for 20 eval 'list_is "$MON" 0 "$M/r1.flac" "$M/r2.flac" "$M/r3.flac" && title_is "Road 1" && playing'
check "AddAlbumTracks appends" eval 'call AddAlbumTracks string:Road string:Ann | grep -q "method return"'
check "the queue holds the album twice" \
  wait_for 20 list_is "$MON" 0 "$M/r1.flac" "$M/r2.flac" "$M/r3.flac" "$M/r1.flac" "$M/r2.flac" "$M/r3.flac"
check "SetAlbumHidden hides the album (key first)" eval 'call SetAlbumHidden string:Ann string:Road int32:1 | grep -q "method return"'
check "the album shows hidden" eval 'albums | grep -qF "\"album\":\"Road\",\"albumKey\":\"Ann\",\"artist\":\"Ann\",\"albumArtist\":\"\",\"tracks\":0,\"hidden\":true}"'
check "PlayAlbumAt of a hidden album answers" eval 'call PlayAlbumAt string:Road string:Ann int32:0 | grep -q "method return"'
call GetAlbums >/dev/null  # a round trip after the request
call AddTrack string:"$M/other.flac" >/dev/null
check "a hidden album keeps the queue (nothing cleared)" \
  wait_for 20 list_is "$MON" 0 "$M/r1.flac" "$M/r2.flac" "$M/r3.flac" "$M/r1.flac" "$M/r2.flac" "$M/r3.flac" "$M/other.flac"
check "the daemon still answers" ready
finish "$LOG"
