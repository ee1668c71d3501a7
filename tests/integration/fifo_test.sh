#!/usr/bin/env bash
# Named pipes with audio names reach the queue by the routes that do not
# look at the file first: a playlist line, and PlayTrackNext. Opening one
# for its tags, its analysis or its sound would wait for a writer that never
# comes; the daemon must instead drop the entry (or announce it cannot play
# it) and go on to the real file after it, and keep answering meanwhile.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false}'
M="$T/music"
mkdir -p "$M"
titled() {  # titled FILE.flac SECONDS HZ TITLE
  sox -n -r 44100 -c 2 -b 16 "$T/.w.wav" synth "$2" sine "$3" vol 0.5
  flac -s -f -T "TITLE=$4" -o "$1" "$T/.w.wav" && rm -f "$T/.w.wav"
}
titled "$M/real.flac" 60 440 "Real One"
titled "$M/after.flac" 8 660 "Real Two"
mkfifo "$M/pipe.flac" "$M/pipe2.flac"
printf '#EXTM3U\npipe.flac\nreal.flac\n' >"$M/list.m3u"

# The highest position reported after the first trackInfo with this title.
position_after() {  # MONFILE TITLE
  awk -v t="$2" '
    /^signal / { m = $NF; first = 1; next }
    m == "member=trackInfo" && first && /^ *string "/ { s = $0; sub(/^ *string "/, "", s); sub(/"$/, "", s); if (s == t) on = 1; first = 0 }
    on && m == "member=position" && /^ *int32 / { if ($2 > mx) mx = $2 }
    END { print mx + 0 }' "$1"
}
titles() { signal_first_strings "$1" trackInfo | grep -v '^$'; }
has_title() { titles "$1" | grep -qxF -- "$2"; }
advanced() { [ "$(position_after "$1" "$2")" -ge 2000 ]; }
notice_for() { signal_strings "$1" notice | grep -qxF -- "Cannot play: $2"; }
pipe_gone() {  # PIPE NAME: announced as unplayable, or not (any more) in a published queue
  notice_for "$MON" "$2" && return 0
  local l
  l=$(last_list "$MON")
  [ -n "$l" ] && ! list_paths <<<"$l" | grep -qxF -- "$1"
}

monitor_members a trackInfo playingState position notice queueList
MON="$T/a.mon"
start_daemon a
LOG="$T/a.err"
check "daemon answers" wait_ready

# --- a playlist whose first line is a pipe
out=$(call AddTrack string:"$M/list.m3u")
check "AddTrack of the playlist returns" grep -q '^method return' <<<"$out"
check "the real file after the pipe is announced" wait_for 20 has_title "$MON" "Real One"
check "... and plays (its position advances)" wait_for 10 advanced "$MON" "Real One"
check "... playingState is true" [ "$(signal_bools "$MON" playingState | tail -1)" = true ]
check "the pipe is dropped or announced as unplayable" wait_for 10 pipe_gone "$M/pipe.flac" pipe
check "the pipe was never announced as a track" eval '! has_title "$MON" pipe'
check "the daemon answers" ready

# --- PlayTrackNext of a pipe, with a real file after it
out=$(call AddTrack string:"$M/after.flac")
check "AddTrack of a second file returns" grep -q '^method return' <<<"$out"
has_after() { last_list "$MON" | list_paths | grep -qxF -- "$M/after.flac"; }
check "... which the queue publishes" wait_for 10 has_after
out=$(call PlayTrackNext string:"$M/pipe2.flac")
check "PlayTrackNext of a pipe returns" grep -q '^method return' <<<"$out"
check "the queue takes the command" wait_log "$LOG" "queue: play next $M/pipe2.flac" 10
check "the file after the pipe is announced" wait_for 20 has_title "$MON" "Real Two"
check "... and plays (its position advances)" wait_for 10 advanced "$MON" "Real Two"
check "... playingState is true" [ "$(signal_bools "$MON" playingState | tail -1)" = true ]
check "the second pipe is dropped or announced as unplayable" wait_for 10 pipe_gone "$M/pipe2.flac" pipe2
check "the second pipe was never announced as a track" eval '! has_title "$MON" pipe2'
check "the daemon answers" ready
out=$(call RequestState)
check "... and its queue task too (RequestState)" grep -q '^method return' <<<"$out"

finish "$LOG"
