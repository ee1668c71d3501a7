#!/usr/bin/env bash
# The daemon's threads are a fixed budget: AddTrack of a folder of 3,000
# files while a track plays, then of the same folder again, must not grow
# the thread count with the queue (adds, analysis requests waiting for the
# scanner, enrichment inserts all go through bounded workers), and the bus
# keeps answering quickly while the queue task and the scanner are busy
# with the bursts.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false}'

# The budget: main, signal watcher, stale-track clean-up, scanner, player,
# queue (6); one track loop's visualisation, stream watcher, end-of-data
# watcher, crossfade ramp and lyrics lookup (5); 4 job workers; 8 method
# workers; the bus dispatch thread; PulseAudio's main loop: 25 at most, and
# 40 leaves room for what a library starts on its own. A count beyond it
# means threads per request, file or queue entry.
BOUND=40
# IsReady is answered on the bus's dispatch thread without touching the
# queue task: 99 in 100 samples within 100 ms, and never a stall of a
# second. (This runs in the sanitizer build, with the analyser and the queue
# task busy on both cores; the Release figures are bench/threads_latency.sh's.)
MAX_MS=100
STALL_MS=1000
N=3000

M="$T/music"
mkdir -p "$M/folder"
# The playing track outlasts the test. The folder's files are hard links to
# one tagged three-second FLAC: with a title in the file an add needs no
# library look-up, so the queue takes them far faster than the scanner can
# analyse them and thousands of analysis requests wait at once.
sox -n -r 22050 -c 1 -b 16 "$T/long.wav" synth 200 sine 330 vol 0.3
flac -s -f -o "$M/long.flac" "$T/long.wav" && rm -f "$T/long.wav"
sox -n -r 44100 -c 2 -b 16 "$T/one.wav" synth 3 sine 440 vol 0.3
flac -s -f -T "TITLE=Tone" -T "ARTIST=Sox" -o "$T/one.flac" "$T/one.wav"
many_links "$T/one.flac" "$M/folder" $N 500 flac

monitor_members a queueList playingState
MON="$T/a.mon"
start_daemon a "$M/long.flac"
LOG="$T/a.err"
check "daemon answers" wait_ready
check "the long track plays" wait_log "$LOG" "player: playing $M/long.flac" 10
before=$(threads_of "$DPID")
echo "threads while playing, before the add: $before"

# Every thread carries a name of its own (top -H, gdb, /proc): only the
# main thread goes by the program's name.
unnamed() {  # the threads other than the main one still called "velmo"
  local d
  for d in /proc/"$DPID"/task/*; do
    [ "${d##*/}" = "$DPID" ] && continue
    [ "$(cat "$d/comm" 2>/dev/null)" = velmo ] && echo "${d##*/}"
  done
}
names=$(cat /proc/"$DPID"/task/*/comm 2>/dev/null | sort | uniq -c | awk '{ printf "%s%s", s, $2 ($1 > 1 ? "x" $1 : ""); s = " " }')
echo "thread names while playing: $names"
check "no thread but the main one is called velmo ($(unnamed | wc -l) are)" eval '[ -z "$(unnamed)" ]'
for want in player queue scanner dbus decode viz watch-stream watch-eof signals; do
  check "a thread is named $want" grep -qx -- "$want" <(cat /proc/"$DPID"/task/*/comm 2>/dev/null)
done

# One connection samples the thread count and times an IsReady every 50 ms
# (a new dbus-send per call would time process start-up on a busy machine).
python3 "$SRC/tests/integration/bus_probe.py" sample "$DPID" "$T/stop-probe" 150 50 IsReady >"$T/probe.txt" 2>"$T/probe.err" &
PROBE=$!; pids+=("$PROBE")
check "the probe is sampling" wait_for 10 test -s "$T/probe.txt"
out=$(call AddTrack string:"$M/folder")
check "AddTrack of the folder returns" grep -q '^method return' <<<"$out"

# Sampled until the queue holds the whole folder (entry 0 is the long track),
# then through a second add of the same folder: the queue doubles, every
# path now twice, while the scanner is still working through the first
# burst (some of its requests already taken, most still waiting).
# Each wait ends early when the daemon is gone.
full() { grep -qF "\"i\":$1," "$MON" || ! kill -0 "$DPID" 2>/dev/null; }
analysed() { [ "$(grep -ac 'scanner: done ' "$LOG")" -ge "$1" ] || ! kill -0 "$DPID" 2>/dev/null; }
alive() { kill -0 "$DPID" 2>/dev/null; }
check "the whole folder reached the published queue" eval 'wait_for 90 full $N && alive'
check "the scanner works through the burst (50 analyses done)" eval 'wait_for 90 analysed 50 && alive'
out=$(call AddTrack string:"$M/folder")
check "AddTrack of the folder a second time returns" grep -q '^method return' <<<"$out"
check "... and the queue holds it twice" eval 'wait_for 90 full $((2 * N)) && alive'
mark=$(wc -l <"$T/probe.txt")
wait_for 30 eval '[ "$(wc -l <"$T/probe.txt")" -ge $((mark + 40)) ] || ! alive'
touch "$T/stop-probe"
wait "$PROBE"
read -r samples max_threads max_ms slow failed < <(awk -v lim="$MAX_MS" '
  $1 == "gone" { next }
  { n++; if ($2 > t) t = $2; if ($3 > m) m = $3; if ($3 > lim) s++; if ($4 != "ok") f++ }
  END { printf "%d %d %.0f %d %d\n", n, t, m, s + 0, f + 0 }' "$T/probe.txt")
echo "samples: $samples, max threads: $max_threads, slowest IsReady: ${max_ms} ms"
check "the thread count stayed under $BOUND throughout (max $max_threads over $samples samples)" \
  [ "$max_threads" -lt "$BOUND" ]
check "every IsReady during the adds was answered ($failed not)" [ "$failed" = 0 ]
check "99 % of the IsReady calls during the adds took under $MAX_MS ms ($slow of $samples slower)" \
  [ $((slow * 100)) -le "$samples" ]
check "no IsReady call stalled ${STALL_MS} ms (slowest $max_ms ms)" [ "$max_ms" -lt "$STALL_MS" ]
check "the daemon is still running" alive
check "the long track is still the one playing" [ "$(signal_bools "$MON" playingState | tail -1)" = true ]
check "threads after the bursts are under $BOUND ($(threads_of "$DPID"))" \
  eval 'alive && [ "$(threads_of "$DPID")" -lt "$BOUND" ]'
check "daemon still answers" ready

finish "$LOG"
