#!/usr/bin/env bash
# A WAV of 2.4 GiB (a whole concert recorded at 48 kHz): past every 32-bit
# size, offset and millisecond count. It is queued, its length is told in
# full, it plays (its tone is heard on the sink) and a seek near its end
# lands there. The file is sparse: a tone at the start, a tone at the end,
# and unwritten zeros between, so it costs no disk.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false,"crossfadeSec":0,"skipSilence":false}'
M="$T/music"
mkdir -p "$M"
W="$M/concert.wav"
sox -n -r 48000 -c 2 -b 16 "$T/a.wav" synth 20 sine 440 vol 0.5
sox -n -r 48000 -c 2 -b 16 "$T/b.wav" synth 20 sine 880 vol 0.5
if ! python3 - "$T/a.wav" "$T/b.wav" "$W" <<'PY'
import struct, sys
size = int(2.4 * 1024 ** 3)
data = (size - 44) // 4 * 4
pcm = []
for p in sys.argv[1:3]:
    raw = open(p, "rb").read()
    at = raw.find(b"data")
    pcm.append(raw[at + 8:])
with open(sys.argv[3], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", min(data + 36, 0xFFFFFFFF)) + b"WAVE")
    f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16))
    f.write(b"data" + struct.pack("<I", data))
    f.write(pcm[0])
    f.truncate(44 + data)
    f.seek(44 + data - len(pcm[1]))
    f.write(pcm[1])
print(data)
PY
then
  echo "skip: this file system refuses a sparse 2.4 GiB file"; exit 0
fi
DATA=$(( $(stat -c %s "$W") - 44 ))
WANT_MS=$(( DATA / 192 ))   # 192 bytes a millisecond
check "the file is past 2^31 bytes ($(stat -c %s "$W"))" [ "$(stat -c %s "$W")" -gt 2147483648 ]

monitor_members big duration position
record_raw
start_daemon big "$W"
LOG="$T/big.err"
check "daemon answers" wait_ready
check "the file is queued and plays" wait_log "$LOG" "player: playing $W" 20
check "no size error on the way" eval '! grep -q "Value too large" "$LOG"'
dur() { signal_ints "$T/big.mon" duration | tail -1; }
check "its whole length is told ($(dur) ms, want $WANT_MS)" \
  wait_for 20 eval '[ -n "$(dur)" ] && [ $(( $(dur) - WANT_MS )) -le 1 ] && [ $(( WANT_MS - $(dur) )) -le 1 ]'
sounding() { awk -v l="$(tone_level "$1")" 'BEGIN { exit !(l > 0.2) }'; }
check "its first tone is heard" wait_for 20 sounding 440
# 10 s before the end: the second tone, at a byte offset far past 2^31.
call Seek int32:$((WANT_MS - 10000)) >/dev/null
check "a seek near its end is heard there" wait_for 20 sounding 880
last_pos() { signal_ints "$T/big.mon" position | tail -1; }
check "... and the position says so ($(last_pos) ms)" \
  wait_for 20 eval '[ "$(last_pos)" -ge $((WANT_MS - 10000)) ]'
stop_daemon
finish "$LOG"
