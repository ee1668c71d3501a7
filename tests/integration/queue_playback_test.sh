#!/usr/bin/env bash
# The queue as a listener meets it: three files from the command line play
# one after another with crossfades (heard on the sink's monitor, seen in the
# signals), the transport methods move through the queue, Shutdown saves the
# position and a restart without arguments brings the queue back, paused
# where it was left.
source "$(dirname "$0")/queue_lib.bash"
start_services
# Two seconds of crossfade: the player looks for its trigger once a second,
# so a fade can start up to a second late and still overlap audibly.
settings '{"crossfadeSec":2,"httpEnabled":false}'
M="$T/music"
mkdir -p "$M"
tone "$M/one.flac" 8 440
tone "$M/two.mp3" 5 1000
tone "$M/three.ogg" 5 1760
tone "$M/four.wav" 4 660

# --- three files, two crossfades
parec -d out.monitor --latency-msec=10 --file-format=wav "$T/cap.wav" &
REC=$!; pids+=("$REC")
# The monitor stream delivers once the idle null sink has ended the long
# block it was in: data beyond the header.
wait_for 30 eval '[ "$(stat -c %s "$T/cap.wav" 2>/dev/null || echo 0)" -gt 4096 ]'
monitor run1
MON="$T/run1.mon"
start_daemon run1 "$M/one.flac" "$M/two.mp3" "$M/three.ogg"
LOG="$T/run1.err"
check "daemon answers" wait_ready
check "the queue plays to its end" wait_log "$LOG" "queue: track finished, advancing" 30
check "the recording has the end" wait_for 20 quiet_tail "$T/cap.wav" 0.5
kill -INT "$REC"; wait "$REC" 2>/dev/null
check "two crossfades completed" [ "$(grep -c '^crossfade complete$' "$T/run1.out")" = 2 ]
check "the queue advanced on each crossfade" \
  in_log "$LOG" "queue: track started (crossfade complete), current=2"
check "queueChanged went 0, 1, 2" [ "$(signal_ints "$MON" queueChanged | uniq | tr '\n' ' ')" = "0 1 2 " ]
check "trackInfo announced one, two, three" \
  [ "$(signal_first_strings "$MON" trackInfo | grep -v '^$' | uniq | tr '\n' ' ')" = "one two three " ]

# The recording, in 0.1 s steps: a tone is "on" above 0.03 of full scale
# (the tones play at about 0.2 once normalised, and start louder until the
# analysis arrives; a crossfade ramps one down while the other comes up).
tones "$T/cap.wav" 440 1000 1760 >"$T/tones.txt"
awk '
  { t[NR] = $1; for (k = 1; k <= 3; k++) { a[NR, k] = $(k + 1); if ($(k + 1) > mx[k]) mx[k] = $(k + 1) } }
  END {
    for (i = 1; i <= NR; i++) {
      any = 0
      for (k = 1; k <= 3; k++) {
        on[i, k] = a[i, k] > 0.03
        if (on[i, k]) { any = 1; if (!first[k]) first[k] = i; last[k] = i }
      }
      if (on[i, 1] && on[i, 2]) ab++
      if (on[i, 2] && on[i, 3]) bc++
      if (on[i, 1] && on[i, 3]) ac++
      if (first[1] && !any && i < last[3]) gap++
    }
    printf "peaks %.2f %.2f %.2f\n", mx[1], mx[2], mx[3]
    printf "order %d\n", first[1] < first[2] && first[2] < first[3] && last[1] < last[2] && last[2] < last[3]
    printf "overlap_ab %d\noverlap_bc %d\noverlap_ac %d\ngap %d\n", ab, bc, ac, gap
    printf "two_len %.1f\n", (last[2] - first[2] + 1) / 10
  }' "$T/tones.txt" >"$T/sound.txt"
val() { sed -n "s/^$1 //p" "$T/sound.txt"; }
check "all three tones were heard ($(val peaks))" \
  awk -v p="$(val peaks)" 'BEGIN { split(p, x, " "); exit !(x[1] > 0.05 && x[2] > 0.05 && x[3] > 0.05) }'
check "they sounded in queue order" [ "$(val order)" = 1 ]
check "one fades into two (overlap $(val overlap_ab)/10 s)" [ "$(val overlap_ab)" -ge 4 ]
check "two fades into three (overlap $(val overlap_bc)/10 s)" [ "$(val overlap_bc)" -ge 4 ]
check "one and three never sound together" [ "$(val overlap_ac)" = 0 ]
check "no silence between the tracks" [ "$(val gap)" = 0 ]
check "two sounded about 5 s ($(val two_len) s)" \
  awk -v d="$(val two_len)" 'BEGIN { exit !(d >= 4.0 && d <= 6.0) }'

# --- the transport methods
# Without a crossfade, so that "one" (8 s) stays current well past the 3 s
# at which Previous restarts a track instead of going back, however late the
# position reports arrive.
call SetSettings string:'{"crossfadeSec":0}' >/dev/null
check "the crossfade is off for the transport checks" eval 'call GetSettings | grep -q "\"crossfadeSec\":0,"'
call SetRepeat string:off >/dev/null
mark_log "$LOG"
call PlayAt int32:0 >/dev/null
check "PlayAt starts the entry" wait_new "$LOG" "player: playing $M/one.flac" 5
check "PlayAt makes it current" wait_for 3 list_is "$MON" 0 "$M/one.flac" "$M/two.mp3" "$M/three.ogg"
mark_log "$LOG"
call Next >/dev/null
check "Next plays the following entry" wait_new "$LOG" "player: playing $M/two.mp3" 5
mark_log "$LOG"
call Previous >/dev/null
check "Previous early in a track goes back" wait_new "$LOG" "player: playing $M/one.flac" 5
call Seek int32:3500 >/dev/null
check "Seek moves the position" wait_for 3 eval '[ "$(last_int "$MON" position)" -ge 3500 ]'
# The player reports the position to the queue once a second, with the
# signal: after two reports past the seek the queue knows where it is.
ticks_after_seek() {
  [ "$(signal_ints "$MON" position | awk '$1 == 3500 { n = 0; next } { n++ } END { print n + 0 }')" -ge 2 ]
}
check "the position is reported after the seek" wait_for 10 ticks_after_seek
mark_log "$LOG"
call Previous >/dev/null
check "Previous late in a track restarts it in place" wait_new "$LOG" "player: seek to 0ms" 3
check "... without starting another track" eval '! new_in_log "$LOG" "player: playing"'

call MoveTrack int32:0 int32:2 >/dev/null
check "MoveTrack carries the current entry along" \
  wait_for 3 list_is "$MON" 2 "$M/two.mp3" "$M/three.ogg" "$M/one.flac"
mark_log "$LOG"
call RemoveTrack int32:0 >/dev/null
check "RemoveTrack before the current entry shifts it" wait_for 3 list_is "$MON" 1 "$M/three.ogg" "$M/one.flac"
# A seek reaches the player after anything the remove sent it.
call Seek int32:1000 >/dev/null
check "... the player takes a later seek" wait_new "$LOG" "player: seek to 1000ms" 5
check "... and leaves playback alone" eval '! new_in_log "$LOG" "player: stop"'
call PlayTrackNext string:"$M/four.wav" >/dev/null
check "PlayTrackNext inserts after the current entry" \
  wait_for 3 list_is "$MON" 2 "$M/three.ogg" "$M/one.flac" "$M/four.wav"
check "... and plays it at once" wait_new "$LOG" "player: playing $M/four.wav" 5
lists=$(signal_strings "$MON" queueList | wc -l)
call Shuffle >/dev/null
check "Shuffle publishes the list" wait_for 5 eval '[ "$(signal_strings "$MON" queueList | wc -l)" -gt "$lists" ]'
l=$(last_list "$MON")
check "Shuffle keeps the entries" \
  [ "$(list_paths <<<"$l" | sort | tr '\n' ' ')" = "$(printf '%s\n' "$M/four.wav" "$M/one.flac" "$M/three.ogg" | sort | tr '\n' ' ')" ]
check "Shuffle keeps the current entry current" \
  [ "$(list_paths <<<"$l" | sed -n "$(($(list_current <<<"$l") + 1))p")" = "$M/four.wav" ]
mark_log "$LOG"
call ClearOthers >/dev/null
check "ClearOthers keeps only the current entry" wait_for 3 list_is "$MON" 0 "$M/four.wav"
call Seek int32:1000 >/dev/null
check "... the player takes a later seek" wait_new "$LOG" "player: seek to 1000ms" 5
check "... and the player keeps playing it" eval '! new_in_log "$LOG" "player: stop"'
call SetRepeat string:one >/dev/null
check "SetRepeat is announced" wait_for 3 eval '[ "$(signal_strings "$MON" repeatMode | tail -1)" = one ]'
mark_log "$LOG"
call Next >/dev/null
check "Next under repeat one plays the entry again" wait_new "$LOG" "player: playing $M/four.wav" 5
call SetRepeat string:off >/dev/null
call AddTrack string:"$M/one.flac" >/dev/null
check "AddTrack appends" wait_for 3 list_is "$MON" 0 "$M/four.wav" "$M/one.flac"
mark_log "$LOG"
call ClearAll >/dev/null
check "ClearAll empties the queue" wait_for 3 list_is "$MON" -1
check "... stops the player" wait_new "$LOG" "player: stop" 3
check "... and blanks the track display" wait_for 3 eval '[ -z "$(signal_first_strings "$MON" trackInfo | tail -1)" ]'

# --- Shutdown saves the entry and position
call AddTrack string:"$M/three.ogg" >/dev/null
call AddTrack string:"$M/one.flac" >/dev/null
check "adds after a clear restart the queue" wait_for 3 list_is "$MON" 0 "$M/three.ogg" "$M/one.flac"
mark_log "$LOG"
call PlayAt int32:1 >/dev/null
wait_new "$LOG" "player: playing $M/one.flac" 5
call Seek int32:2500 >/dev/null
wait_for 3 eval '[ "$(last_int "$MON" position)" -ge 2500 ]'
call PlayPause >/dev/null
check "PlayPause pauses" wait_new "$LOG" "player: pause (paused=false)" 3
# No tick after the pause; a replay of the state comes after the last one.
replays=$(grep -c "member=capabilities" "$MON")
call RequestState >/dev/null
wait_for 5 eval '[ "$(grep -c "member=capabilities" "$MON")" -gt "$replays" ]'
pos=$(last_int "$MON" position)
call Shutdown >/dev/null
wait "$DPID"; st=$?
check "Shutdown exits 0" [ "$st" = 0 ]
check "Shutdown says goodbye last" [ "$(tail -1 "$T/run1.out")" = "shutting down" ]
check "the position file holds the entry and position ($pos ms)" \
  [ "$(cat "$CFG/session_pos.json")" = "{\"current\":1,\"positionMs\":$pos}" ]
check "the session file holds the queue" [ "$(cat "$CFG/session.m3u")" = "$(printf '%s\n%s' "$M/three.ogg" "$M/one.flac")" ]
kill "$MPID" 2>/dev/null

# --- restart without arguments: the queue is back, paused at the position
monitor run2
MON="$T/run2.mon"
start_daemon run2
LOG="$T/run2.err"
check "daemon restarts" wait_ready
check "the session is restored" wait_log "$LOG" "restoring session: 2 tracks" 5
check "the saved entry is loaded" wait_log "$LOG" "player: playing $M/one.flac" 5
check "... paused" wait_log "$LOG" "player: started paused" 5
check "... at the saved position" wait_log "$LOG" "player: seek to ${pos}ms" 5
check "the restored queue is published with its current entry" \
  wait_for 3 list_is "$MON" 1 "$M/three.ogg" "$M/one.flac"
check "... and says so" wait_for 3 eval '[ "$(signal_bools "$MON" playingState | tail -1)" = false ]'
mark_log "$LOG"
call PlayPause >/dev/null
check "PlayPause resumes it" wait_new "$LOG" "player: resumed" 3
stop_daemon; st=$?
check "SIGTERM exits 0" [ "$st" = 0 ]

finish "$T/run1.err" "$T/run2.err"
