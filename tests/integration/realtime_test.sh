#!/usr/bin/env bash
# The thread that serves PulseAudio's requests runs in real time: taken
# directly where the system allows it, asked of RealtimeKit (a stand-in on
# the private system bus) where it does not, and where neither grants it the
# daemon says so and plays at normal priority.
source "$(dirname "${BASH_SOURCE[0]}")/queue_lib.bash"
STANDIN=${RTKIT_STANDIN:?RTKIT_STANDIN must name the rtkit-standin program}

start_services
M="$T/music"
mkdir -p "$M"
tone "$M/short.flac" 3 440
settings '{"CrossfadeSec":0,"SkipSilence":false,"httpEnabled":false}'

# "POLICY PRIORITY" of every thread of a process whose policy is real-time
# (1 FIFO, 2 RR), one line each.
rt_threads() {  # rt_threads PID
  local s f
  for s in /proc/"$1"/task/*/stat; do
    f=$(sed 's/^.*) //' "$s" 2>/dev/null) || continue
    # After the name: field 3 (state) comes first; 40 and 41 are the real-time
    # priority and the policy.
    set -- $f
    case ${39} in 1 | 2) echo "${39} ${38}" ;; esac
  done
}
has_rt() { [ -n "$(rt_threads "$1")" ]; }
play_short() {  # play_short NAME [unprivileged]: plays short.flac to its end
  local name=$1
  if [ "${2:-}" = unprivileged ]; then
    # Without the right to real-time scheduling: no CAP_SYS_NICE and no
    # real-time allowance. (exec all the way: $! is the daemon.)
    (ulimit -r 0 && exec setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice -- "$V" "$M/short.flac") \
      >"$T/$name.out" 2>"$T/$name.err" &
  else
    "$V" "$M/short.flac" >"$T/$name.out" 2>"$T/$name.err" &
  fi
  DPID=$!; pids+=("$DPID")
  LOG="$T/$name.err"
  check "$name: daemon answers" wait_ready
  check "$name: plays" wait_log "$LOG" "player: playing $M/short.flac" 30
}

# --- the right to it: taken directly, FIFO at priority 5
play_short direct
check "direct: says so" wait_log "$LOG" "pulse: write callbacks: running in real time at priority 5" 20
check "direct: one thread runs FIFO at 5" test "$(rt_threads "$DPID")" = "1 5"
check "direct: the track plays to its end" wait_log "$LOG" "queue: track finished, advancing" 30
check "direct: stops cleanly" stop_daemon

# --- no right and nobody to ask: said, and the sound plays all the same
play_short refused unprivileged
check "refused: says why" wait_log "$LOG" "pulse: write callbacks: cannot run in real time: Operation not permitted; rtkit: " 20
check "refused: no real-time thread" eval '! has_rt "$DPID"'
check "refused: the track plays to its end" wait_log "$LOG" "queue: track finished, advancing" 30
check "refused: stops cleanly" stop_daemon

# --- no right, RealtimeKit on the system bus: granted through it
REC="$T/rtkit.rec"
"$STANDIN" "$REC" 2>"$T/standin.err" &
pids+=("$!")
check "rtkit stand-in is up" wait_log "$REC" "ready" 20
play_short rtkit unprivileged
check "rtkit: says so" wait_log "$LOG" "pulse: write callbacks: running in real time at priority 5 through rtkit" 20
granted() { grep -q "^granted $DPID [0-9]* 5$" "$REC"; }
check "rtkit: granted to a thread of the daemon" granted
check "rtkit: that thread runs RR at 5" test "$(rt_threads "$DPID")" = "2 5"
# RealtimeKit's condition: the real-time CPU time is limited (soft half of
# hard, so an overrun costs real time and not the process).
limits=$(grep "Max realtime timeout" /proc/"$DPID"/limits | awk '{print $4, $5}')
check "rtkit: RLIMIT_RTTIME 100000/200000 us (got $limits)" test "$limits" = "100000 200000"
check "rtkit: the track plays to its end" wait_log "$LOG" "queue: track finished, advancing" 30
check "rtkit: stops cleanly" stop_daemon
check "rtkit: nothing refused" eval '! grep -q "^refused" "$REC"'

finish "$T/direct.err" "$T/refused.err" "$T/rtkit.err" "$T/standin.err" "$REC"
