#!/usr/bin/env bash
# Crash safety of the session files: the daemon is killed with SIGKILL while
# a client keeps adding, moving and removing entries (every edit rewrites
# "session.m3u"), several times over. After each kill both session files
# must be whole and parseable, and the next start must restore exactly the
# queue the file holds.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"noAutoplay":true,"httpEnabled":false}'
M="$T/music"
mkdir -p "$M"
sox -n -r 22050 -c 1 -b 16 "$T/one.wav" synth 0.5 sine 440 vol 0.3
files=()
for i in $(seq -w 1 12); do files+=("$M/song $i.wav"); done
tee "${files[@]}" <"$T/one.wav" >/dev/null

# Edits as fast as dbus-send goes, until killed.
storm() {
  local k=0
  while :; do
    k=$((k + 1))
    call AddTrack string:"${files[$((k % 12))]}" >/dev/null
    call AddTrack string:"${files[$(((k * 7) % 12))]}" >/dev/null
    call MoveTrack int32:0 int32:$((k % 5)) >/dev/null
    call RemoveTrack int32:$((k % 3)) >/dev/null
    [ $((k % 4)) = 0 ] && call Next >/dev/null
  done
}
# session.m3u: complete lines, each one of our files.
session_whole() {
  local f="$CFG/session.m3u"
  [ -s "$f" ] && [ "$(tail -c 1 "$f" | od -An -c | tr -d ' ')" = '\n' ] || return 1
  grep -v -x -F -f <(printf '%s\n' "${files[@]}") "$f" | grep -q . && return 1
  return 0
}
pos_whole() {
  [ ! -e "$CFG/session_pos.json" ] || grep -qE '^\{"current":-?[0-9]+,"positionMs":-?[0-9]+\}$' "$CFG/session_pos.json"
}

# The first run ends with Shutdown, so that a position file exists too.
start_daemon run0 "${files[0]}" "${files[1]}" "${files[2]}"
wait_ready
wait_log "$T/run0.err" "queue: add ${files[2]}" 5
# Every edit rewrites the session file: it holds the three once the last is in.
wait_for 20 eval '[ "$(grep -c . "$CFG/session.m3u" 2>/dev/null)" = 3 ]'
call Shutdown >/dev/null
wait "$DPID"
check "position file written by Shutdown" pos_whole

for round in 1 2 3 4 5; do
  want=$(grep -c . "$CFG/session.m3u")
  start_daemon "run$round"
  LOG="$T/run$round.err"
  if [ "$want" -gt 0 ]; then
    check "round $round: the session of $want tracks is restored" wait_log "$LOG" "restoring session: $want tracks" 5
  fi
  wait_ready
  storm &
  S=$!; pids+=("$S")
  sleep "0.$((3 + round * 2))"  # the storm, a little longer each round
  kill -9 "$DPID"; wait "$DPID" 2>/dev/null
  kill "$S"; wait "$S" 2>/dev/null
  check "round $round: session.m3u is whole" session_whole
  check "round $round: session_pos.json is whole" pos_whole
  check "round $round: the kill came during edits" [ "$(grep -c 'queue: add ' "$LOG")" -gt 2 ]
done

# The last file is restored as it stands, entry for entry.
monitor last
start_daemon last
wait_ready
restored() { [ "$(last_list "$T/last.mon" | list_paths)" = "$(cat "$CFG/session.m3u")" ]; }
check "the last session comes back entry for entry" wait_for 5 restored

finish "$T/run5.err"
