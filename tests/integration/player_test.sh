#!/usr/bin/env bash
# The player as a user meets it: two encoded tone files of different pitch
# with a 2-second crossfade, played by the real daemon into a PulseAudio null
# sink whose monitor is recorded. Checks the hand-over in the sound itself,
# the crossfade and visualisation signals on the bus, and what happens when
# the sound server dies in the middle of a track.
set -uo pipefail
V=${VELMO_BIN:?VELMO_BIN must name the velmo binary}
SRC=${VELMO_SRC:?VELMO_SRC must name the source tree}
T=$(mktemp -d /tmp/velmo-player.XXXXXX)
fails=0
pids=()
svc=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$svc" ] && bash "$SRC/scripts/services.sh" stop "$svc"
  rm -rf "$T"
}
trap cleanup EXIT
check() {
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

env_lines=$(bash "$SRC/scripts/services.sh" start) || { echo "services did not start"; exit 1; }
eval "$env_lines"
svc=$VELMO_SVC_DIR
export XDG_CONFIG_HOME="$T/cfg" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" HOME="$T"
mkdir -p "$T/cfg/zq.orvane/velmo"
# No web server (a fixed port) and no lookups on the network.
cat >"$T/cfg/zq.orvane/velmo/settings.json" <<'EOF'
{"crossfadeSec": 2, "httpEnabled": false, "enrichLyrics": false, "enrichMeta": false}
EOF

call() {
  local m=$1; shift
  dbus-send --session --print-reply --reply-timeout=5000 --dest=zq.orvane.velmo /zq/orvane/velmo "zq.orvane.velmo.$m" "$@" 2>&1
}
# Polls a condition until it holds; fails after SECONDS. A loaded machine
# (sanitizer builds, parallel tests) may need many seconds for anything.
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
ready() { call IsReady 2>/dev/null | grep -q "boolean true"; }
wait_ready() { wait_for 30 ready; }
wait_log() {  # wait_log FILE PATTERN SECONDS
  wait_for "$3" grep -q -- "$2" "$1"
}
has_data() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt "$2" ]; }  # has_data FILE BYTES
# "member value" for every crossfadeState and playingState signal, in order.
signal_values() {
  awk '/^signal / { m = ""; if (match($0, /member=[A-Za-z]+/)) m = substr($0, RSTART + 7, RLENGTH - 7); next }
       m == "crossfadeState" && /boolean/ { print m, $2 }
       m == "playingState" && /boolean/ { print m, $2; m = "" }' "$T/sig.txt"
}

# A: 6 s at 440 Hz (FLAC). B: 30 s at 1320 Hz (MP3), long enough that the
# server's death below comes more than 5 s before its end, however long a
# busy machine takes until the recording shows B alone.
sox -n -r 44100 -c 2 -b 16 "$T/a.wav" synth 6 sine 440 vol 0.5
flac -s -o "$T/a.flac" "$T/a.wav"
sox -n -r 44100 -c 2 -b 16 "$T/b.wav" synth 30 sine 1320 vol 0.5
lame --quiet -b 192 "$T/b.wav" "$T/b.mp3"

parec -d out.monitor --rate=44100 --channels=1 --format=s16le --latency-msec=10 --raw >"$T/cap.raw" &
REC=$!; pids+=("$REC")
dbus-monitor --session "type='signal',interface='zq.orvane.velmo',member='crossfadeState'" \
  "type='signal',interface='zq.orvane.velmo',member='playingState'" >"$T/sig.txt" 2>/dev/null &
pids+=($!)
dbus-monitor --session --profile "type='signal',interface='zq.orvane.velmo',member='vizFrame'" >"$T/viz.txt" 2>/dev/null &
pids+=($!)
# The recorder's stream carries sound once data comes: the idle null sink
# first ends the long block it was in.
check "the recorder records" wait_for 30 has_data "$T/cap.raw" 4096

# --- the sound: 440 Hz alone, both during the ramp, then 1320 Hz alone.
cat >"$T/sound.py" <<'EOF'
import math, struct, sys
rate = 44100
raw = open(sys.argv[1], "rb").read()
x = struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2])
win = rate // 10  # 0.1 s: a whole number of periods of both tones
def amp(seg, f):  # Goertzel: amplitude of one frequency in seg
    k = 2 * math.cos(2 * math.pi * f / rate)
    s1 = s2 = 0.0
    for v in seg:
        s1, s2 = v + k * s1 - s2, s1
    p = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * math.sqrt(max(p, 0)) / len(seg) / 32768
rows = [(i / rate, amp(x[i:i + win], 440), amp(x[i:i + win], 1320)) for i in range(0, len(x) - win, win // 2)]
# Reference levels: each tone where it plays alone (the median, so that the
# first moments before the track's normalisation do not count).
def median(v):
    v = sorted(v)
    return v[len(v) // 2] if v else 1
lo = median([r[1] for r in rows if r[1] > 0.01 and r[2] < 0.001])
hi = median([r[2] for r in rows if r[2] > 0.01 and r[1] < 0.001])
has_lo = [r[1] > 0.1 * lo for r in rows]
has_hi = [r[2] > 0.1 * hi for r in rows]
first_hi = has_hi.index(True)
last_lo = len(has_lo) - 1 - has_lo[::-1].index(True)
both = sum(1 for a, b in zip(has_lo, has_hi) if a and b) * 0.05
alone_lo = sum(1 for a, b in zip(has_lo, has_hi) if a and not b) * 0.05
# From the first window wholly past the ramp (windows overlap by half).
after = rows[last_lo + 2:]
clean_after = all(r[1] < 0.03 * lo and r[2] > 0.5 * hi for r in after[:-2])
print("lo_alone_s=%.2f both_s=%.2f after_s=%.2f order=%d clean_after=%d" %
      (alone_lo, both, len(after) * 0.05, int(first_hi < last_lo and has_lo.index(True) < first_hi), int(clean_after)))
EOF
val() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$T/sound.txt"; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }
# The recording so far has the second track alone for 2 s after the ramp.
heard_after_ramp() {
  python3 "$T/sound.py" "$T/cap.raw" >"$T/sound.txt" 2>/dev/null && ge "$(val after_s)" 2
}

"$V" "$T/a.flac" "$T/b.mp3" >"$T/out.txt" 2>"$T/err.txt" &
D=$!; pids+=("$D")
check "daemon answers" wait_ready
check "crossfade starts" wait_log "$T/err.txt" "player: crossfade trigger at" 30
check "\"crossfade complete\" on standard output" wait_log "$T/out.txt" "^crossfade complete$" 30
# The second track plays alone for a while (the recording lags by the
# server's buffer); the recording stops before the server goes.
check "second track recorded after the ramp" wait_for 60 heard_after_ramp
kill -INT "$REC"; wait "$REC" 2>/dev/null
python3 "$T/sound.py" "$T/cap.raw" >"$T/sound.txt"
cat "$T/sound.txt"
check "first track heard alone before the ramp" ge "$(val lo_alone_s)" 3
check "both pitches sound during the ramp" ge "$(val both_s)" 0.8
check "the ramp overlaps no longer than the crossfade" ge 2.2 "$(val both_s)"
check "440 Hz, then both, then 1320 Hz" [ "$(val order)" = 1 ]
check "only the second track after the ramp" [ "$(val clean_after)" = 1 ]
check "second track heard for a while after the ramp" ge "$(val after_s)" 1.5

# --- the signals
signal_values >"$T/states.txt"
xf=$(grep crossfadeState "$T/states.txt" | awk '{ printf "%s ", $2 }')
check "crossfadeState true then false (got: $xf)" grep -qE "true false" <<<"$xf"
check "crossfade label" grep -q 'string "2s XFADE"' "$T/sig.txt"
# About 44100 / 1024 = 43 frames a second. The server pulls audio in chunks
# of a few hundred ms, so frames come in bursts and a few are dropped at the
# one-frame hand-over: count over 6 seconds of playback.
rate=$(awk -F'\t' '$1 == "sig" && $NF == "vizFrame" { t = $2 + $3 / 1e6; if (!s) s = t; if (t >= s + 1 && t < s + 7) c++ }
                   END { printf "%.1f", c / 6 }' "$T/viz.txt")
check "vizFrame about 43 a second (got $rate)" awk -v r="$rate" 'BEGIN { exit !(r >= 34 && r <= 48) }'

# --- the sound server dies in the middle of the second track
before=$(grep -c . "$T/states.txt")
kill "$(cat "$svc/pulse.pid")"
died() {
  signal_values | tail -n +"$((before + 1))" | grep -q "playingState false"
}
check "playingState false when the server dies" wait_for 30 died
check "the stream's death is logged" wait_log "$T/err.txt" "player: stream stopped at" 30
# Nothing marks that the queue did not advance: a window for a wrong advance.
sleep 1
check "the queue stays on the track" bash -c "! grep -q 'queue: track finished' '$T/err.txt'"
check "daemon still answers IsReady" wait_ready
kill -TERM "$D"; wait "$D"; st=$?
check "SIGTERM exits 0 (got $st)" [ "$st" = 0 ]

if [ "$fails" -gt 0 ]; then
  echo "--- daemon log"; tail -40 "$T/err.txt"
  echo "--- signals"; cat "$T/states.txt"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
