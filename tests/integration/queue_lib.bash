# Shared by the queue_*.sh integration tests (sourced, not a test itself):
# private services, per-test XDG folders, D-Bus calls, signal capture and
# waiting helpers. Every process started here is stopped by its pid.
set -uo pipefail
V=${VELMO_BIN:?VELMO_BIN must name the velmo binary}
SRC=${VELMO_SRC:?VELMO_SRC must name the source tree}
T=$(mktemp -d /tmp/velmo-q.XXXXXX)
# Online lookups never leave the machine: a test that wants them points
# these at its own stand-in.
export VELMO_LRCLIB_URL=${VELMO_LRCLIB_URL:-http://127.0.0.1:9} VELMO_AUDIODB_URL=${VELMO_AUDIODB_URL:-http://127.0.0.1:9}
CFG="$T/cfg/zq.orvane/velmo"
fails=0
pids=()
svc=""
qcleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$svc" ] && bash "$SRC/scripts/services.sh" stop "$svc"
  [ -n "${KEEP:-}" ] && echo "kept $T" || rm -rf "$T"
}
trap qcleanup EXIT

check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
finish() {  # finish [LOG...]: prints the logs' tails on failure, sets the status
  local f
  if [ "$fails" -gt 0 ]; then
    for f in "$@"; do [ -f "$f" ] && { echo "--- $f"; tail -30 "$f"; }; done
    echo "$fails check(s) failed"; exit 1
  fi
  echo "all checks passed"; exit 0
}

start_services() {  # a private session bus and a PulseAudio null sink "out"
  local env_lines
  env_lines=$(bash "$SRC/scripts/services.sh" start) || { echo "services did not start"; exit 1; }
  eval "$env_lines"
  svc=$VELMO_SVC_DIR
  export XDG_CONFIG_HOME="$T/cfg" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" HOME="$T"
  mkdir -p "$CFG"
}
settings() {  # settings JSON: the settings file for the next start
  printf '%s\n' "$1" >"$CFG/settings.json"
}

call() {  # call METHOD [ARGS...]: the reply, or the error text
  local m=$1; shift
  dbus-send --session --print-reply --reply-timeout=5000 --dest=zq.orvane.velmo /zq/orvane/velmo \
    "zq.orvane.velmo.$m" "$@" 2>&1
}
ready() { call IsReady 2>/dev/null | grep -q "boolean true"; }
# A loaded machine (sanitizer builds, parallel tests) may need many seconds
# for anything: the waits poll for the outcome against the wall clock, and
# none gives up before 20 s (only a failing check ever waits that long).
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local secs=$1; shift
  [ "$secs" -ge 20 ] || secs=20
  local end=$((SECONDS + secs))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
wait_ready() { wait_for 30 ready; }
in_log() { grep -aqF -- "$2" "$1"; }  # in_log FILE TEXT
wait_log() { wait_for "$3" in_log "$1" "$2"; }  # wait_log FILE TEXT SECONDS
count_log() { grep -acF -- "$2" "$1"; }  # count_log FILE TEXT

# The daemon, in the background: start_daemon NAME [ARGS...] sets $DPID and
# logs to $T/NAME.out/.err.
start_daemon() {
  local name=$1; shift
  "$V" "$@" >"$T/$name.out" 2>"$T/$name.err" &
  DPID=$!; pids+=("$DPID")
}
stop_daemon() {  # TERM, then the exit status
  kill -TERM "$DPID" 2>/dev/null; wait "$DPID"
}

# Every signal of the interface, to $T/NAME.mon.
monitor() {  # monitor NAME: sets $MPID
  dbus-monitor --session "type='signal',interface='zq.orvane.velmo'" >"$T/$1.mon" 2>/dev/null &
  MPID=$!; pids+=("$MPID")
  # Subscribed once it became a monitor (it then loses its name).
  wait_for 20 grep -q "member=NameLost" "$T/$1.mon"
}
# The string arguments of one signal, one per line, in order (a JSON text
# stays on its line: dbus-monitor prints strings raw between quotes).
signal_strings() {  # signal_strings MONFILE MEMBER
  awk -v m="member=$2" '
    /^signal / { on = ($NF == m); next }
    on && /^ *string "/ { s = $0; sub(/^ *string "/, "", s); sub(/"$/, "", s); print s }' "$1"
}
signal_ints() {  # signal_ints MONFILE MEMBER: the int32 arguments, one per line
  awk -v m="member=$2" '
    /^signal / { on = ($NF == m); next }
    on && /^ *int32 / { print $2 }' "$1"
}
# The latest queue list: its "f" values, one per line, and its "current".
last_list() { signal_strings "$1" queueList | tail -1; }
list_paths() {  # JSON-unescaped (quotes, backslashes and the HTML-safe escapes)
  grep -oE '"f":"([^"\\]|\\.)*"' | sed 's/^"f":"//; s/"$//; s/\\u0026/\&/g; s/\\u003c/</g; s/\\u003e/>/g; s/\\"/"/g; s/\\\\/\\/g'
}
list_current() { sed -n 's/.*"current":\(-\{0,1\}[0-9]*\)}$/\1/p'; }
list_len() { grep -o '"i":' | wc -l; }

# Files made by real encoders: tone FILE SECONDS HZ (extension picks the codec).
tone() {
  local f=$1 s=$2 hz=$3 w
  w="$T/.tone.$$.wav"
  sox -n -r 44100 -c 2 -b 16 "$w" synth "$s" sine "$hz" vol 0.5
  case "$f" in
    *.flac) flac -s -f -o "$f" "$w" ;;
    *.mp3) lame --quiet -b 192 "$w" "$f" ;;
    *.ogg) oggenc -Q -o "$f" "$w" ;;
    *) cp "$w" "$f" ;;
  esac
  rm -f "$w"
}

# A recording that parec still writes (its header does not count the data
# yet) ends in SECONDS of silence after some sound: what was played has
# come through.
quiet_tail() {  # quiet_tail WAV SECONDS
  python3 - "$1" "$2" <<'EOF'
import struct, sys
raw = open(sys.argv[1], "rb").read()
at = raw.find(b"data")
if raw[:4] != b"RIFF" or at < 0:
    sys.exit(1)
ch, rate = struct.unpack("<HI", raw[22:28])
data = raw[at + 8:]
x = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
frames = len(x) // ch
quiet = 0
for f in range(frames - 1, -1, -1):  # back from the end to the last sound
    if max(abs(v) for v in x[f * ch:(f + 1) * ch]) > 300:
        sys.exit(0 if quiet >= float(sys.argv[2]) * rate else 1)
    quiet += 1
sys.exit(1)
EOF
}

# The strength of given tones through a recording: one line per 0.1 s, the
# window's start in seconds and each tone's amplitude (1 = full scale), from
# a Goertzel filter per tone over the left channel at 8 kHz.
tones() {  # tones WAV HZ...
  local f=$1; shift
  sox "$f" -t dat -r 8000 - remix 1 2>/dev/null | awk -v freqs="$*" '
    BEGIN { n = split(freqs, F, " "); N = 800; pi = atan2(0, -1)
            for (k = 1; k <= n; k++) C[k] = 2 * cos(2 * pi * F[k] / 8000) }
    /^;/ { next }
    { x = $2
      for (k = 1; k <= n; k++) { s = x + C[k] * S1[k] - S2[k]; S2[k] = S1[k]; S1[k] = s }
      if (++i == N) {
        printf "%.1f", t
        for (k = 1; k <= n; k++) {
          p = S1[k] * S1[k] + S2[k] * S2[k] - C[k] * S1[k] * S2[k]
          printf " %.3f", 2 * sqrt(p > 0 ? p : 0) / N; S1[k] = 0; S2[k] = 0
        }
        print ""; t += 0.1; i = 0 } }'
}

# Log positions: mark_log FILE remembers its end; after_mark FILE prints what
# came after; wait_new FILE TEXT SECONDS waits for TEXT after the mark.
mark_log() { LOGMARK=$(wc -c <"$1"); }
after_mark() { tail -c +$((LOGMARK + 1)) "$1"; }
new_in_log() { after_mark "$1" | grep -aqF -- "$2"; }
wait_new() { wait_for "$3" new_in_log "$1" "$2"; }

# list_is MONFILE CURRENT PATH...: the latest queue list holds exactly these
# paths, in order, with this current index.
list_is() {
  local mon=$1 cur=$2 l; shift 2
  l=$(last_list "$mon")
  [ "$(list_current <<<"$l")" = "$cur" ] || return 1
  [ "$(list_paths <<<"$l")" = "$(if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi)" ]
}
# The first string argument of each signal of a kind (a trackInfo's title).
signal_first_strings() {  # MONFILE MEMBER
  awk -v m="member=$2" '
    /^signal / { on = ($NF == m); first = 1; next }
    on && first && /^ *string "/ { s = $0; sub(/^ *string "/, ""  , s); sub(/"$/, "", s); print s; first = 0 }' "$1"
}
# The latest value of an int32 signal.
last_int() { signal_ints "$1" "$2" | tail -1; }
signal_bools() {  # MONFILE MEMBER: the first boolean argument of each signal
  awk -v m="member=$2" '
    /^signal / { on = ($NF == m); first = 1; next }
    on && first && /^ *boolean / { print $2; first = 0 }' "$1"
}

# --- Processes, threads and timing (start/stop and load tests).
threads_of() { ls "/proc/$1/task" 2>/dev/null | wc -l; }  # threads_of PID
# The daemon's bus name has an owner (asked of the bus itself).
name_owned() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:zq.orvane.velmo 2>/dev/null | grep -q "boolean true"
}
# wait_exit PID SECONDS: waits for the process to end, polling every 10 ms;
# sets EXIT_STATUS (255 when it still ran at the deadline) and EXIT_MS (the
# time from the call to the end it saw).
wait_exit() {
  local pid=$1 t0 n i
  t0=$(date +%s%N); n=$(($2 * 100))
  EXIT_STATUS=255; EXIT_MS=-1
  for i in $(seq 1 "$n"); do
    if ! kill -0 "$pid" 2>/dev/null; then
      EXIT_MS=$((($(date +%s%N) - t0) / 1000000))
      wait "$pid"; EXIT_STATUS=$?
      return 0
    fi
    sleep 0.01
  done
  return 1
}
# monitor_members NAME MEMBER...: only these signals of the interface, to
# $T/NAME.mon (vizFrame and the like stay out); returns once the monitor is
# seen to receive (a probe signal of its own came through). Sets $MPID.
monitor_members() {
  local name=$1 m rules=() i; shift
  for m in "$@"; do rules+=("type='signal',interface='zq.orvane.velmo',member='$m'"); done
  rules+=("type='signal',path='/velmo/test/probe'")
  dbus-monitor --session "${rules[@]}" >"$T/$name.mon" 2>/dev/null &
  MPID=$!; pids+=("$MPID")
  for i in $(seq 1 100); do
    dbus-send --session --type=signal /velmo/test/probe velmo.test.Probe.Here 2>/dev/null
    grep -qF "member=Here" "$T/$name.mon" && return 0
    sleep 0.05
  done
  return 1
}
# many_links SOURCE DIR COUNT PER_FOLDER EXT: COUNT hard links to one file in
# sub-folders of PER_FOLDER names each (dDD/tNNNNN.EXT), made in one process.
many_links() {
  python3 - "$@" <<'PY'
import os, sys
src, top, count, per, ext = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
for i in range(count):
    d = os.path.join(top, "d%02d" % (i // per))
    os.makedirs(d, exist_ok=True)
    os.link(src, os.path.join(d, "t%05d.%s" % (i, ext)))
PY
}

# A live recording of the null sink's monitor: record_raw starts parec into
# $T/cap.raw (48 kHz, stereo, s16le); tone_level HZ prints the amplitude
# (1 = full scale) of that tone over the last 0.2 s recorded, left channel.
record_raw() {
  parec -d out.monitor --latency-msec=10 --rate=48000 --channels=2 --format=s16le --raw >"$T/cap.raw" &
  pids+=("$!")
}
tone_level() {
  python3 - "$T/cap.raw" "$1" <<'PY'
import math, os, struct, sys
f = open(sys.argv[1], "rb")
n = 9600  # 0.2 s at 48 kHz
size = os.path.getsize(sys.argv[1]) // 4 * 4
if size < n * 4:
    print(0); sys.exit()
f.seek(size - n * 4)
x = struct.unpack("<%dh" % (2 * n), f.read(n * 4))[0::2]
c = 2 * math.cos(2 * math.pi * float(sys.argv[2]) / 48000)
s1 = s2 = 0.0
for v in x:
    s1, s2 = v / 32768 + c * s1 - s2, s1
print(2 * math.sqrt(max(s1 * s1 + s2 * s2 - c * s1 * s2, 0)) / n)
PY
}
