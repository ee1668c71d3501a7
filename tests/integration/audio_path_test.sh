#!/usr/bin/env bash
# The sound path against a real PulseAudio null sink whose monitor is
# recorded: a file system that stalls every read for 300 ms every 5 s costs a
# 60 s tone no drop-out, and a seek while playing is heard at its new place
# within 150 ms.
source "$(dirname "${BASH_SOURCE[0]}")/queue_lib.bash"

start_services
M="$T/music"
mkdir -p "$M"
tone "$M/long.flac" 60 440
# 20 s at 440 Hz, then 20 s at 880 Hz: where a seek lands is heard.
sox -n -r 44100 -c 2 -b 16 "$T/lo.wav" synth 20 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$T/hi.wav" synth 20 sine 880 vol 0.5
sox "$T/lo.wav" "$T/hi.wav" "$T/seek.wav"
flac -s -f -o "$M/seek.flac" "$T/seek.wav"
settings '{"CrossfadeSec":0,"SkipSilence":false}'
# Every file the daemon opens reads like a slow memory card.
export VELMO_READ_STALL=300/5000

record_raw
recording() { [ "$(stat -c %s "$T/cap.raw" 2>/dev/null || echo 0)" -gt 48000 ]; }
check "the recorder records" wait_for 30 recording

# --- 60 s through stalling reads: one unbroken tone
start_daemon run1 "$M/long.flac"
LOG="$T/run1.err"
check "daemon answers" wait_ready
check "the stalls are switched on" wait_log "$LOG" "decode: file reads stall 300 ms every 5000 ms" 20
check "the tone plays" wait_log "$LOG" "player: playing $M/long.flac" 30
from=$(stat -c %s "$T/cap.raw")
check "the track ends" wait_log "$LOG" "queue: track finished, advancing" 120
stalls=$(count_log "$LOG" "decode: read stalled 300 ms")
echo "     reads stalled: $stalls"
check "reads stalled all along the track (at least 6, got $stalls)" test "$stalls" -ge 6
# The tone's span in the recording (left channel, |sample| >= 200; the tone
# peaks at 16384), its length and the longest silence inside it.
span=$(python3 - "$T/cap.raw" "$from" <<'PY'
import struct, sys
f = open(sys.argv[1], "rb"); f.seek(max(int(sys.argv[2]) - 48000 * 4, 0) // 4 * 4)
d = f.read(); x = struct.unpack("<%dh" % (len(d) // 4 * 2), d[: len(d) // 4 * 4])[0::2]
first = last = None; quiet = longest = 0
for i, v in enumerate(x):
    if v >= 200 or v <= -200:
        if first is None: first = i
        elif quiet > longest: longest = quiet
        last = i; quiet = 0
    elif first is not None:
        quiet += 1
print("%.1f %.2f" % ((last - first) / 48.0 if first is not None else 0, longest / 48.0))
PY
)
read -r length gap <<<"$span"
echo "     tone length $length ms, longest silence inside it $gap ms"
check "the whole tone is recorded (60 s, got $length ms)" awk -v l="$length" 'BEGIN { exit !(l >= 59900 && l <= 60100) }'
check "no drop-out: no silence over 5 ms inside the tone (got $gap ms)" awk -v g="$gap" 'BEGIN { exit !(g <= 5) }'
grep -a "pulse: stream closed" "$LOG" | sed 's/^/     /'
stop_daemon

# --- a seek while playing, heard within 150 ms
# A marker on the right channel only, from a low-latency stream of its own,
# written at the moment of the seek: the tone is the same on both channels,
# so right minus left is the marker alone.
mkfifo "$T/mark.fifo"
pacat --playback -d out --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 <"$T/mark.fifo" &
pids+=("$!")
exec 3>"$T/mark.fifo"
python3 - "$T/mark.raw" <<'PY'
import math, struct, sys
open(sys.argv[1], "wb").write(b"".join(
    struct.pack("<hh", 0, int(8000 * math.sin(2 * math.pi * 3000 * i / 48000))) for i in range(2400)))
PY
start_daemon run2 "$M/seek.flac"
LOG="$T/run2.err"
check "the restarted daemon answers" wait_ready
check "the 440 Hz part plays" wait_log "$LOG" "player: playing $M/seek.flac" 30
sounding() { awk -v l="$(tone_level 440)" 'BEGIN { exit !(l > 0.2) }'; }
check "... and sounds" wait_for 20 sounding
from=$(stat -c %s "$T/cap.raw")
cat "$T/mark.raw" >&3
call Seek int32:25000 >/dev/null
check "the seek is done" wait_log "$LOG" "player: seek complete" 20
high() { awk -v l="$(tone_level 880)" 'BEGIN { exit !(l > 0.2) }'; }
check "the 880 Hz part sounds" wait_for 20 high
# Time from the marker's first sample to the first 10 ms of 880 Hz (at least
# 7 upward zero crossings; 440 Hz has 4 or 5), and whether any 440 Hz follows.
lat=$(python3 - "$T/cap.raw" "$from" <<'PY'
import struct, sys
f = open(sys.argv[1], "rb"); f.seek(max(int(sys.argv[2]) - 48000 * 4, 0) // 4 * 4)
d = f.read(); s = struct.unpack("<%dh" % (len(d) // 4 * 2), d[: len(d) // 4 * 4])
l, r = s[0::2], s[1::2]
mark = next((i for i in range(len(l)) if abs(r[i] - l[i]) > 1000), None)
if mark is None:
    print("none none"); sys.exit()
w = 480
def ups(a):
    seg = l[a:a + w]
    return sum(1 for p, q in zip(seg, seg[1:]) if p < 0 <= q)
a = mark - mark % w
while a + w <= len(l) and ups(a) < 7:
    a += w
after = [ups(b) for b in range(a, min(a + 48000, len(l) - w), w)]
print("%.1f %d" % ((a - mark) / 48.0, sum(1 for u in after if 3 <= u <= 5)))
PY
)
read -r ms old <<<"$lat"
echo "     seek heard after $ms ms"
check "the seek is heard within 150 ms (got $ms ms)" awk -v m="$ms" 'BEGIN { exit !(m != "none" && m <= 150) }'
check "... and the old place is not heard after it ($old windows of 440 Hz)" test "$old" = 0
exec 3>&-
stop_daemon

finish "$T/run1.err" "$T/run2.err"
