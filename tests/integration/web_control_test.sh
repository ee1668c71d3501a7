#!/usr/bin/env bash
# The web remote's transport and queue endpoints, its status and its event
# stream over real HTTP on 127.0.0.1, against the real daemon playing on a
# PulseAudio null sink; the port choice at start-up and a port that is taken.
source "$(dirname "$0")/queue_lib.bash"
start_services
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P=$(free_port)
settings '{"httpEnabled":true,"httpPort":1,"crossfadeSec":0,"skipSilence":false,"scanLUFS":false,"scanSilence":false,
 "scanBPM":false,"enrichLyrics":false,"enrichMeta":false}'
M="$T/music"
mkdir -p "$M/more"
tone "$M/a.flac" 120 440
tone "$M/b.ogg" 120 660
tone "$M/c.wav" 120 880
tone "$M/more/d.wav" 2 550
tone "$M/more/e.wav" 2 550

U="http://127.0.0.1:$P"
# req METHOD PATH [BODY [CURL ARGS...]]: "STATUS CONTENT-TYPE" on the first
# line, then the body.
req() {
  local m=$1 p=$2 b=${3-}; shift 3 2>/dev/null || shift $#
  curl -s -X "$m" -o "$T/body" -w '%{http_code} %{content_type}\n' ${b:+--data-binary "$b"} "$@" "$U$p"
  cat "$T/body"
}
answers() {  # answers "STATUS TYPE" BODY METHOD PATH [REQUEST BODY]: the whole answer
  local want got
  want=$(printf '%s\n%s' "$1" "$2"); shift 2
  got=$(req "$@")
  [ "$got" = "$want" ] || { echo "  got: $got" >&2; return 1; }
}
status_field() {  # status_field KEY: the raw JSON value of a top-level key of GET /status
  curl -s "$U/status" | python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(json.dumps(v) if not isinstance(v,str) else v)' "$1"
}
status_is() { [ "$(status_field "$1")" = "$2" ]; }
position_at_least() { [ "$(status_field position)" -ge "$1" ]; }
position_below() { [ "$(status_field position)" -lt "$1" ]; }
queue_files() { curl -s "$U/status" | python3 -c 'import json,sys; q=json.load(sys.stdin)["queue"]; print(" ".join(e["f"].rsplit("/",1)[1] for e in q["items"]) if q else "")'; }
queue_is() { [ "$(queue_files)" = "$1" ]; }
current_is() { curl -s "$U/status" | python3 -c 'import json,sys; q=json.load(sys.stdin)["queue"]; sys.exit(0 if q and q["current"]==int(sys.argv[1]) else 1)' "$1"; }

# A port somebody else holds: the daemon says why and runs on without it.
python3 -c 'import socket,sys,os; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0",int(sys.argv[1]))); s.listen(); print(flush=True); os.read(0,1)' "$P" < <(tail -f /dev/null) >"$T/holder.out" &
HOLDER=$!; pids+=("$HOLDER")
wait_for 10 test -s "$T/holder.out"
start_daemon busy -http "$P"
check "a taken port is logged as the listen error" wait_log "$T/busy.err" "http: listen tcp :$P: bind:" 20
check "the daemon works on without its web remote" wait_ready
stop_daemon >/dev/null
kill "$HOLDER"; wait "$HOLDER" 2>/dev/null

# -http never turns on a server the settings turn off.
settings '{"httpEnabled":false,"httpPort":'"$P"'}'
start_daemon off -http "$P"
check "daemon answers with the web remote off" wait_ready
check "nothing listens when the settings turn it off" eval '! curl -s -o /dev/null "$U/status"'
check "and nothing says it listens" eval '! in_log "$T/off.err" "http: listening"'
stop_daemon >/dev/null

# The music root holds what the page adds: a folder outside it is refused.
settings '{"httpEnabled":true,"httpPort":1,"crossfadeSec":0,"skipSilence":false,"scanLUFS":false,"scanSilence":false,
 "scanBPM":false,"enrichLyrics":false,"enrichMeta":false,"musicPaths":[{"path":"'"$M"'","type":"local","label":"Music"}]}'
start_daemon a -http "$P" "$M/a.flac" "$M/b.ogg" "$M/c.wav"
LOG="$T/a.err"
check "daemon answers" wait_ready
check "the -http port wins over the setting" wait_log "$LOG" "http: listening on :$P" 20
check "the first track plays" wait_for 30 status_is playing true
check "GET /status names it" status_is title a
check "the queue is embedded in the status" queue_is "a.flac b.ogg c.wav"

# The event stream: headers, then status and lyrics first, then changes.
curl -s -N -D "$T/ev.head" "$U/events" >"$T/ev.out" &
EVPID=$!; pids+=("$EVPID")
check "the stream opens with status then lyrics" wait_for 20 eval \
  'head -c 13 "$T/ev.out" | grep -qx "event: status" && sed -n 4p "$T/ev.out" | grep -qx "event: lyrics"'
check "the stream is text/event-stream for anyone" eval 'grep -qi "^Content-Type: text/event-stream" "$T/ev.head" && grep -qi "^Access-Control-Allow-Origin: \*" "$T/ev.head"'

check "GET /play is refused" answers "405 text/plain; charset=utf-8" "POST required" GET /play
check "POST /pause answers 204" answers "204 " "" POST /pause
check "and playback pauses" wait_for 20 status_is playing false
check "the pause is streamed" wait_for 20 grep -qF 'data: {"playing":false}' "$T/ev.out"
check "POST /play answers 204" answers "204 " "" POST /play "anything"
check "and playback resumes" wait_for 20 status_is playing true
check "position events are streamed" wait_for 20 grep -qF 'event: position' "$T/ev.out"

check "POST /seek answers 204" answers "204 " "" POST /seek '{"ms": 61000}'
check "the position follows the seek" wait_for 20 position_at_least 61000
check "a seek with a string is bad json" answers "400 text/plain; charset=utf-8" "bad json" POST /seek '{"ms":"5"}'
check "POST /previous after 3 s restarts the track" answers "204 " "" POST /previous
check "back at the start of a" wait_for 20 eval 'position_below 20000 && status_is title a'

check "POST /next answers 204" answers "204 " "" POST /next
check "b plays" wait_for 20 status_is title b
check "the track change is streamed" wait_for 20 grep -qF '"title":"b"' "$T/ev.out"
check "POST /previous within 3 s goes back" answers "204 " "" POST /previous
check "a plays again" wait_for 20 status_is title a
check "POST /playat/2 answers 204" answers "204 " "" POST /playat/2
check "c plays" wait_for 20 status_is title c
check "a bad index is refused" answers "400 text/plain; charset=utf-8" "bad index" POST /playat/x

check "POST /queue/move answers 204" answers "204 " "" POST /queue/move '{"from": 2, "to": 0}'
check "c moved to the front" wait_for 20 queue_is "c.wav a.flac b.ogg"
check "DELETE /queue/clear is refused" answers "405 text/plain; charset=utf-8" "POST required" DELETE /queue/clear
check "POST /queue/1 is refused" answers "405 text/plain; charset=utf-8" "DELETE required" POST /queue/1
check "DELETE /queue/2 answers 204" answers "204 " "" DELETE /queue/2
check "b left the queue" wait_for 20 queue_is "c.wav a.flac"
check "POST /queue/add of a folder answers 204" answers "204 " "" POST /queue/add '{"path": "'"$M/more"'"}'
check "its files are queued in name order" wait_for 20 queue_is "c.wav a.flac d.wav e.wav"
check "an empty path is bad json" answers "400 text/plain; charset=utf-8" "bad json" POST /queue/add '{"path": ""}'
check "a missing file answers 204 and adds nothing" answers "204 " "" POST /queue/add '{"path": "/no/such.flac"}'

# Another site's page in the same browser cannot drive the player.
check "a foreign Origin is refused" answers "403 text/plain; charset=utf-8" "cross-origin request refused" \
  POST /queue/clear "" -H "Origin: http://evil.example"
check "and nothing was cleared" queue_is "c.wav a.flac d.wav e.wav"
check "the page's own Origin is served" answers "204 " "" POST /queue/clear "" -H "Origin: http://127.0.0.1:$P"
check "everything but the current entry is gone" wait_for 20 queue_is "c.wav"

check "unmatched paths get the page" eval 'req GET /nothing-here >"$T/page" && head -1 "$T/page" | grep -qx "200 text/html; charset=utf-8" && grep -q "<title>VELMO</title>" "$T/page"'
check "a heartbeat comes while nothing changes" wait_for 25 grep -qx ": heartbeat" "$T/ev.out"

kill "$EVPID" 2>/dev/null
check "the daemon stops cleanly" eval 'stop_daemon; [ $? -eq 0 ]'
finish "$LOG"
