#!/usr/bin/env bash
# What the queue tells the player, heard on the sink's monitor: a restored
# position survives a paused run and a restart; under repeat one a crossfade
# goes back into the same track; a removed next entry is never played.
source "$(dirname "$0")/queue_lib.bash"
start_services
M="$T/music"
mkdir -p "$M"

record() {  # record NAME: parec on the sink's monitor into $T/NAME.wav, sets $REC
  parec -d out.monitor --latency-msec=10 --file-format=wav "$T/$1.wav" &
  REC=$!; pids+=("$REC")
  # The monitor stream delivers once the idle null sink has ended the long
  # block it was in: data beyond the header.
  wait_for 30 eval '[ "$(stat -c %s "$T/$1.wav" 2>/dev/null || echo 0)" -gt 4096 ]'
}
# The tones of a recording, 0.1 s windows: "on" above 0.03 of full scale.
# Prints, per tone, the first and last window it was on (0 0 when never).
tone_spans() {  # tone_spans WAV HZ...
  local f=$1; shift
  tones "$f" "$@" | awk -v n=$# '
    { for (k = 1; k <= n; k++) if ($(k + 1) > 0.03) { if (!first[k]) first[k] = NR; last[k] = NR } }
    END { for (k = 1; k <= n; k++) printf "%d %d\n", first[k], last[k] }'
}

# --- the restored position: entry 2 at 95 s, paused, across a save and a restart
tone "$M/r0.flac" 3 330
tone "$M/r1.flac" 3 550
tone "$M/r2.flac" 120 770
printf '%s\n' "$M/r0.flac" "$M/r1.flac" "$M/r2.flac" >"$CFG/session.m3u"
printf '{"current":2,"positionMs":95000}' >"$CFG/session_pos.json"
settings '{"crossfadeSec":2,"httpEnabled":false}'
inode() { stat -c %i "$CFG/session_pos.json" 2>/dev/null; }
before=$(inode)
monitor restore1
start_daemon restore1
LOG="$T/restore1.err"
check "daemon answers" wait_ready
check "entry 2 is loaded at 95 s" wait_log "$LOG" "player: seek to 95000ms" 10
# The 10-second save replaces the file (a new inode): that is the outcome
# waited for, rather than a fixed 12 s.
check "the periodic save ran while paused" wait_for 25 eval '[ "$(inode)" != "$before" ]'
check "... and kept entry 2 at 95 s ($(cat "$CFG/session_pos.json"))" \
  [ "$(cat "$CFG/session_pos.json")" = '{"current":2,"positionMs":95000}' ]
stop_daemon; st=$?
check "SIGTERM exits 0" [ "$st" = 0 ]
kill "$MPID" 2>/dev/null
monitor restore2
MON="$T/restore2.mon"
start_daemon restore2
LOG="$T/restore2.err"
check "daemon restarts" wait_ready
check "still entry 2 at 95 s" wait_log "$LOG" "player: seek to 95000ms" 10
check "... published as current" wait_for 5 list_is "$MON" 2 "$M/r0.flac" "$M/r1.flac" "$M/r2.flac"
mark_log "$LOG"
call Previous >/dev/null
check "Previous there restarts the track in place" wait_new "$LOG" "player: seek to 0ms" 5
check "... without going to entry 1" eval '! new_in_log "$LOG" "player: playing $M/r1.flac"'
stop_daemon
kill "$MPID" 2>/dev/null
rm -f "$CFG/session.m3u" "$CFG/session_pos.json"

# --- repeat one with a crossfade: only the repeated track is heard
tone "$M/a440.flac" 6 440
tone "$M/b880.flac" 6 880
record repeat
start_daemon repeat "$M/a440.flac" "$M/b880.flac"
LOG="$T/repeat.err"
check "daemon answers (repeat)" wait_ready
call SetRepeat string:one >/dev/null
check "the entry follows itself" wait_log "$LOG" "player: next track pre-loaded: $M/a440.flac" 10
check "two crossfades into itself" wait_for 40 eval '[ "$(grep -c "^crossfade complete$" "$T/repeat.out")" -ge 2 ]'
stop_daemon
kill -INT "$REC"; wait "$REC" 2>/dev/null
spans=$(tone_spans "$T/repeat.wav" 440 880)
check "440 Hz was heard ($(sed -n 1p <<<"$spans"))" [ "$(sed -n 1p <<<"$spans")" != "0 0" ]
check "880 Hz never was ($(sed -n 2p <<<"$spans"))" [ "$(sed -n 2p <<<"$spans")" = "0 0" ]
check "the queue stayed on entry 0" eval '! in_log "$LOG" "player: playing $M/b880.flac"'

# --- remove the next entry while the first plays: A, then C
tone "$M/c1320.flac" 5 1320
tone "$M/a2.flac" 5 440
record remove
monitor remove
MON="$T/remove.mon"
start_daemon remove "$M/a2.flac" "$M/b880.flac" "$M/c1320.flac"
LOG="$T/remove.err"
check "daemon answers (remove)" wait_ready
check "A plays" wait_log "$LOG" "player: playing $M/a2.flac" 10
call RemoveTrack int32:1 >/dev/null
check "the player is told C comes next" wait_log "$LOG" "player: next track pre-loaded: $M/c1320.flac" 10
check "C plays" wait_log "$LOG" "queue: track started (crossfade complete), current=1" 30
check "the recording has the end" wait_for 30 quiet_tail "$T/remove.wav" 0.5
kill -INT "$REC"; wait "$REC" 2>/dev/null
spans=$(tone_spans "$T/remove.wav" 440 880 1320)
a=$(sed -n 1p <<<"$spans"); b=$(sed -n 2p <<<"$spans"); c=$(sed -n 3p <<<"$spans")
check "B (880 Hz) was never heard ($b)" [ "$b" = "0 0" ]
check "A then C ($a / $c)" awk -v a="$a" -v c="$c" \
  'BEGIN { split(a, x, " "); split(c, y, " "); exit !(x[1] > 0 && y[1] > 0 && x[1] < y[1] && x[2] < y[2]) }'
check "trackInfo went a2, c1320" \
  [ "$(signal_first_strings "$MON" trackInfo | grep -v '^$' | uniq | tr '\n' ' ')" = "a2 c1320 " ]
check "the queue ended on C" wait_for 5 list_is "$MON" 1 "$M/a2.flac" "$M/c1320.flac"
stop_daemon

finish "$T/restore1.err" "$T/restore2.err" "$T/repeat.err" "$T/remove.err"
