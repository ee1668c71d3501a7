#!/usr/bin/env bash
# Start and stop at the edges:
#   1. a client that calls the moment the bus name appears finds every
#      method in place (a method return, never UnknownMethod or no reply);
#      ten fresh daemons;
#   2. Shutdown, on twenty fresh daemons, always answers and always ends
#      the process with status 0 and "shutting down";
#   3. SIGTERM while start-up is still feeding a 5,000-line playlist from
#      the command line into the queue ends the process within a second.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"noAutoplay":true,"httpEnabled":false}'
M="$T/music"
mkdir -p "$M"
sox -n -r 22050 -c 1 -b 16 "$M/one.wav" synth 0.5 sine 440 vol 0.3
fresh() { rm -f "$CFG/session.m3u" "$CFG/session_pos.json"; }  # nothing to restore
# Ends a daemon a round left running; a hung one is killed so the next round starts clean.
reap() {
  if ! wait_exit "$DPID" 10; then
    kill -KILL "$DPID" 2>/dev/null
    wait "$DPID" 2>/dev/null
  fi
}
is_return() { grep -q '^method return' <<<"$1"; }

# --- 1. calls the moment the name is owned. One connection asks the bus in
# a tight loop and sends both calls as soon as it says yes (a dbus-send per
# question would take milliseconds to start and miss the moment).
bad=0 unowned=0
for r in $(seq 1 10); do
  fresh
  python3 "$SRC/tests/integration/bus_probe.py" first-call "$M/one.wav" 20 >"$T/first$r.txt" 2>&1 &
  probe=$!; pids+=("$probe")
  start_daemon "early$r"
  wait "$probe"
  if grep -qx unowned "$T/first$r.txt"; then
    unowned=$((unowned + 1))
  elif ! grep -qx "AddTrack ok" "$T/first$r.txt" || ! grep -qx "IsReady ok true" "$T/first$r.txt"; then
    bad=$((bad + 1))
    echo "round $r: $(tr '\n' ' ' <"$T/first$r.txt")"
  fi
  kill -TERM "$DPID" 2>/dev/null
  reap
done
check "every daemon claimed its name ($unowned did not)" [ "$unowned" = 0 ]
check "AddTrack and IsReady sent the moment the name appeared got method returns ($bad of 10 did not)" [ "$bad" = 0 ]

# --- 2. Shutdown, twenty times
noreply=0 badexit=0 nobye=0
for r in $(seq 1 20); do
  fresh
  start_daemon "stop$r"
  if ! wait_ready; then
    echo "round $r: the daemon never answered"
    noreply=$((noreply + 1))
    kill -TERM "$DPID" 2>/dev/null
    reap
    continue
  fi
  out=$(call Shutdown)
  if ! is_return "$out"; then
    noreply=$((noreply + 1))
    echo "round $r: Shutdown answered: $out"
  fi
  if ! wait_exit "$DPID" 10 || [ "$EXIT_STATUS" != 0 ]; then
    badexit=$((badexit + 1))
    echo "round $r: exit status $EXIT_STATUS"
    reap
  fi
  grep -qx "shutting down" "$T/stop$r.out" || nobye=$((nobye + 1))
done
check "Shutdown always answered with a method return ($noreply of 20 did not)" [ "$noreply" = 0 ]
check "every daemon left with status 0 after Shutdown ($badexit did not)" [ "$badexit" = 0 ]
check "every daemon printed \"shutting down\" ($nobye did not)" [ "$nobye" = 0 ]

# --- 3. SIGTERM during a 5,000-line playlist from the command line
N=5000
many_links "$M/one.wav" "$M/big" $N 500 wav
(cd "$M" && find big -name '*.wav' | sort) >"$M/big.m3u"
check "the playlist has $N lines" [ "$(wc -l <"$M/big.m3u")" = $N ]
# term_when NAME TRIGGER...: starts a daemon on the playlist, sends SIGTERM as
# soon as the trigger holds, and checks the stop.
term_when() {
  local name=$1 fired=0; shift
  fresh
  start_daemon "$name" "$M/big.m3u"
  for _ in $(seq 1 2000); do
    if "$@"; then fired=1; break; fi
    kill -0 "$DPID" 2>/dev/null || break
    sleep 0.005
  done
  check "$name: the moment to stop came" [ "$fired" = 1 ]
  kill -TERM "$DPID" 2>/dev/null
  local ended
  if wait_exit "$DPID" 15; then
    ended="after $EXIT_MS ms"
  else
    ended="still running 15 s later"
    kill -KILL "$DPID" 2>/dev/null; wait "$DPID" 2>/dev/null
  fi
  check "$name: the daemon ended within 1 s of SIGTERM ($ended)" \
    eval '[ "$EXIT_STATUS" != 255 ] && [ "$EXIT_MS" -le 1000 ]'
  check "$name: ... with status 0 (status $EXIT_STATUS)" [ "$EXIT_STATUS" = 0 ]
  check "$name: ... after printing \"shutting down\"" grep -qx "shutting down" "$T/$name.out"
}
term_when term-at-name name_owned
term_when term-at-first-add in_log "$T/term-at-first-add.err" "queue: add "
check "the second stop came while the playlist was still being fed" \
  [ "$(count_log "$T/term-at-first-add.err" "queue: add ")" -lt $N ]

finish "$T/early1.err" "$T/stop1.err" "$T/term-at-name.err" "$T/term-at-first-add.err"
