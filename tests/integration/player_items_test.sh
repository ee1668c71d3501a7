#!/usr/bin/env bash
# The player against a real PulseAudio null sink whose monitor is recorded:
# a track that ends without a crossfade is heard to its last millisecond and
# the next one follows after a short gap; no queued file stays open once the
# queue has ended; a session restored paused makes no sound until PlayPause.
source "$(dirname "${BASH_SOURCE[0]}")/queue_lib.bash"

start_services
M="$T/music"
mkdir -p "$M"
# Two tones without silence at either end: 440 Hz, then 880 Hz.
sox -n -r 44100 -c 2 -b 16 "$M/first.wav" synth 3 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$M/second.wav" synth 2 sine 880 vol 0.5
settings '{"CrossfadeSec":0,"SkipSilence":false}'

# The tone runs of a raw recording (48 kHz stereo s16le, left channel): one
# line per run, "start_ms length_ms hz" (hz from zero crossings), a run
# ending at a silence of more than 2 ms (samples below 200; the tones peak
# at 16384, so a zero crossing never counts).
runs() {
  python3 - "$T/cap.raw" <<'PY'
import struct, sys
raw = open(sys.argv[1], "rb").read()
x = struct.unpack("<%dh" % (len(raw) // 4 * 2), raw[: len(raw) // 4 * 4])[0::2]
rate, out, start, quiet = 48000, [], None, 0
def emit(a, b):
    seg = x[a:b]
    cross = sum(1 for p, q in zip(seg, seg[1:]) if p < 0 <= q)
    out.append("%.1f %.1f %d" % (a * 1000 / rate, (b - a) * 1000 / rate, round(cross * rate / max(b - a, 1))))
for i, v in enumerate(x):
    if abs(v) >= 200:
        if start is None:
            start = i
        elif quiet > 96:
            emit(start, i - quiet)
            start = i
        quiet = 0
    elif start is not None:
        quiet += 1
if start is not None and quiet > 96:
    emit(start, len(x) - quiet)
print("\n".join(out))
PY
}
two_runs() { [ "$(runs | wc -l)" -ge 2 ]; }
no_file_open() { ! ls -l "/proc/$DPID/fd" 2>/dev/null | grep -qF -- "$M/"; }
some_file_open() { ls -l "/proc/$DPID/fd" 2>/dev/null | grep -qF -- "$M/"; }

# --- two tones without crossfade: the first heard whole, then a short gap
record_raw
# The recorder's stream carries sound once data comes: the idle null sink
# first ends the long block it was in. Silence recorded before the daemon
# starts keeps the first tone's beginning in the recording.
recording() { [ "$(stat -c %s "$T/cap.raw" 2>/dev/null || echo 0)" -gt 48000 ]; }
check "the recorder records" wait_for 30 recording
start_daemon run1 "$M/first.wav" "$M/second.wav"
LOG="$T/run1.err"
check "daemon answers" wait_ready
check "the second tone starts" wait_log "$LOG" "player: playing $M/second.wav" 30
check "the first tone ended by the output's drain" in_log "$LOG" "player: track finished (EOF drain complete)"
check "both tones recorded" wait_for 30 two_runs
check "the queue ends" wait_for 30 eval '[ "$(count_log "$LOG" "queue: track finished, advancing")" -ge 2 ]'
mapfile -t R < <(runs)
echo "     tone runs (start ms, length ms, Hz): ${R[*]}"
read -r s1 l1 f1 <<<"${R[0]}"
read -r s2 l2 f2 <<<"${R[1]}"
# Every millisecond of the 3 s tone, its last 2 s in one piece (a dropped
# buffer would split the run or shorten it).
check "the first run is the 440 Hz tone (got $f1 Hz)" awk -v f="$f1" 'BEGIN { exit !(f > 430 && f < 450) }'
# A new stream may lose up to about 10 ms at its very start (not its end).
check "the first tone is heard whole: 3000 ms (got $l1 ms)" awk -v l="$l1" 'BEGIN { exit !(l >= 2988 && l <= 3010) }'
check "then the 880 Hz tone (got $f2 Hz)" awk -v f="$f2" 'BEGIN { exit !(f > 870 && f < 890) }'
gap=$(awk -v a="$s1" -v b="$l1" -v c="$s2" 'BEGIN { printf "%.1f", c - a - b }')
echo "     gap between the tones: $gap ms"
check "the gap is under 250 ms" awk -v g="$gap" 'BEGIN { exit !(g < 250) }'

# --- nothing queued stays open once the queue has ended
check "no queued file open after the queue ended" wait_for 20 no_file_open
stop_daemon

# --- a session restored paused is silent until PlayPause
printf '%s\n%s\n' "$M/first.wav" "$M/second.wav" >"$CFG/session.m3u"
printf '{"current":1,"positionMs":500}\n' >"$CFG/session_pos.json"
sox -n -r 44100 -c 2 -b 16 "$M/second.wav" synth 6 sine 880 vol 0.5
start_daemon run2
LOG="$T/run2.err"
check "the restarted daemon answers" wait_ready
check "the session's entry is loaded paused" wait_log "$LOG" "player: started paused" 20
check "... with its file open" wait_for 20 some_file_open
# Letting time pass is the test here: the paused loop must not sound.
mark=$(stat -c %s "$T/cap.raw")
sleep 2
silent_since_mark() {
  python3 - "$T/cap.raw" "$mark" <<'PY'
import struct, sys
f = open(sys.argv[1], "rb"); f.seek(int(sys.argv[2]) // 4 * 4)
d = f.read(); x = struct.unpack("<%dh" % (len(d) // 2), d[: len(d) // 2 * 2])
sys.exit(0 if len(x) > 2 * 48000 and max((abs(v) for v in x), default=0) < 200 else 1)
PY
}
check "silent while restored paused" silent_since_mark
call PlayPause >/dev/null
check "PlayPause resumes" wait_log "$LOG" "player: resumed" 20
sounding() { awk -v l="$(tone_level 880)" 'BEGIN { exit !(l > 0.2) }'; }
check "... and the 880 Hz tone sounds" wait_for 20 sounding
stop_daemon

finish "$T/run1.err" "$T/run2.err"
