#!/usr/bin/env bash
# How the daemon stops under a service manager:
#   1. SIGTERM while playing at 0:42 (systemd's stop, a log-out) saves the
#      position as Shutdown does: the restart comes back at 0:42; SIGINT
#      likewise; both still print "shutting down" and exit 0;
#   2. a SIGTERM while start-up still feeds the last session into the queue
#      keeps the saved position of that session;
#   3. with standard error on the journal (JOURNAL_STREAM names it), every
#      line carries its priority and no time of its own; the fatal sound
#      server error is an error ("<3>").
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false,"crossfadeSec":0}'
M="$T/music"
mkdir -p "$M"
tone "$M/long.flac" 70 440
fresh() { rm -f "$CFG/session.m3u" "$CFG/session_pos.json"; }
saved_ms() { sed -n 's/.*"positionMs":\([0-9]*\).*/\1/p' "$CFG/session_pos.json" 2>/dev/null; }
last_pos() { signal_ints "$1" position | tail -1; }
at_least() { local p; p=$(last_pos "$1"); [ -n "$p" ] && [ "$p" -ge "$2" ]; }

# stop_at NAME SIGNAL: plays long.flac from 42 s and stops the daemon with
# SIGNAL once the position signal says 42 s; then a restart must seek there.
stop_at() {
  local name=$1 sig=$2 ms restored
  fresh
  monitor_members "$name" position
  start_daemon "$name" "$M/long.flac"
  check "$name: daemon answers" wait_ready
  check "$name: playing" wait_log "$T/$name.err" "player: playing $M/long.flac" 20
  call Seek int32:42000 >/dev/null
  check "$name: the position reaches 0:42" wait_for 20 at_least "$T/$name.mon" 42000
  check "$name: nothing saved yet (the periodic save has not run)" [ ! -e "$CFG/session_pos.json" ]
  kill "-$sig" "$DPID"
  wait_exit "$DPID" 20
  check "$name: exit status 0 after SIG$sig (status $EXIT_STATUS)" [ "$EXIT_STATUS" = 0 ]
  check "$name: \"shutting down\"" grep -qx "shutting down" "$T/$name.out"
  kill "$MPID" 2>/dev/null
  ms=$(saved_ms)
  check "$name: SIG$sig saved the position at 0:42 (${ms:-nothing})" \
    eval '[ -n "$ms" ] && [ "$ms" -ge 41000 ] && [ "$ms" -le 43000 ]'
  start_daemon "$name-again"
  check "$name: the restart answers" wait_ready
  check "$name: ... and resumes at the saved position" wait_log "$T/$name-again.err" "player: seek to ${ms:-x}ms" 20
  stop_daemon
}
stop_at term TERM
stop_at int INT

# --- 2. a stop while the last session is still being fed keeps its position
N=3000
many_links "$M/long.flac" "$M/big" $N 500 flac
(cd "$M" && find big -name '*.flac' | sort | sed "s#^#$M/#") >"$CFG/session.m3u"
printf '{"current":2500,"positionMs":31000}' >"$CFG/session_pos.json"
start_daemon feeding
check "restore: the feed began" wait_log "$T/feeding.err" "queue: add " 20
kill -TERM "$DPID"
wait_exit "$DPID" 20
check "restore: exit status 0 (status $EXIT_STATUS)" [ "$EXIT_STATUS" = 0 ]
if [ "$(count_log "$T/feeding.err" "queue: add ")" -lt $N ]; then
  check "restore: the saved position of the unfinished restore is kept" \
    [ "$(cat "$CFG/session_pos.json")" = '{"current":2500,"positionMs":31000}' ]
else
  echo "skip restore: the whole session was fed before the stop came"
fi
fresh

# --- 3. the journal's line format
journal_run() {  # journal_run NAME [ENV...]: a daemon whose stderr is "the journal"
  local name=$1; shift
  : >"$T/$name.err"
  local id
  id=$(stat -c '%d:%i' "$T/$name.err")
  env JOURNAL_STREAM="$id" "$@" "$V" >"$T/$name.out" 2>>"$T/$name.err" &
  DPID=$!; pids+=("$DPID")
}
journal_run journal
check "journal: daemon answers" wait_ready
stop_daemon
check "journal: lines were written" [ -s "$T/journal.err" ]
check "journal: every line starts with a priority" eval '! grep -qvE "^<[0-7]>" "$T/journal.err"'
check "journal: no line carries a time of its own" eval '! grep -qE "^<[0-7]>[0-9]{4}/[0-9]{2}/[0-9]{2} " "$T/journal.err"'
check "journal: ordinary lines are info" grep -qE "^<6>dbus: " "$T/journal.err"
# A JOURNAL_STREAM that names another file is not the journal: plain lines.
: >"$T/other"
env JOURNAL_STREAM="$(stat -c '%d:%i' "$T/other")" "$V" >"$T/plain.out" 2>"$T/plain.err" &
DPID=$!; pids+=("$DPID")
check "not the journal: daemon answers" wait_ready
stop_daemon
check "not the journal: lines keep their time stamp" grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " "$T/plain.err"
# No sound server: the daemon cannot play and ends; that line is an error.
journal_run nopulse PULSE_SERVER="unix:$T/no-such-socket"
wait_exit "$DPID" 30
check "journal: without a sound server the daemon ends with status 1 (status $EXIT_STATUS)" [ "$EXIT_STATUS" = 1 ]
check "journal: ... after an error line \"<3>player: PA: \"" grep -q "^<3>player: PA: " "$T/nopulse.err"

finish "$T/term.err" "$T/term-again.err" "$T/int.err" "$T/feeding.err" "$T/journal.err" "$T/nopulse.err"
