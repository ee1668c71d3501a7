#!/usr/bin/env bash
# The silent gap between two tracks played without crossfade: the daemon
# plays TRANSITIONS+1 two-second tones (440 Hz and 880 Hz in turn) given on
# its command line into a PulseAudio null sink on private services; parec
# records the sink's monitor, and the gaps are measured in the recording.
#   bench/gap_bench.sh [VELMO_BIN]
#   VELMO_BIN     the daemon (default: $VELMO_BIN, else build/src/velmo)
#   TRANSITIONS   number of track changes measured (default 10)
# Prints every gap, then the median and the worst, in milliseconds, and the
# shortest tone heard (each file holds 2000 ms of tone).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-${VELMO_BIN:-$root/build/src/velmo}}"
[ -x "$bin" ] || { echo "no velmo binary at $bin" >&2; exit 1; }
n="${TRANSITIONS:-10}"
T=$(mktemp -d /tmp/velmo-gap.XXXXXX)
svc=""
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$svc" ] && bash "$root/scripts/services.sh" stop "$svc"
  rm -rf "$T"
}
trap cleanup EXIT

env_lines=$(bash "$root/scripts/services.sh" start) || { echo "services did not start" >&2; exit 1; }
eval "$env_lines"
svc=$VELMO_SVC_DIR
export XDG_CONFIG_HOME="$T/cfg" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" HOME="$T"
mkdir -p "$T/cfg/zq.orvane/velmo"
printf '{"CrossfadeSec":0,"SkipSilence":false}\n' >"$T/cfg/zq.orvane/velmo/settings.json"

files=()
for i in $(seq 0 "$n"); do
  hz=$((i % 2 ? 880 : 440))
  f="$T/t$(printf %02d "$i").wav"
  sox -n -r 44100 -c 2 -b 16 "$f" synth 2 sine "$hz" vol 0.5
  files+=("$f")
done

parec -d out.monitor --latency-msec=10 --rate=48000 --channels=2 --format=s16le --raw >"$T/cap.raw" &
pids+=("$!")
"$bin" "${files[@]}" >"$T/velmo.out" 2>"$T/velmo.err" &
pids+=("$!")

# Tone runs and the silent stretches between them, from the raw recording.
analyse() {  # analyse final: prints the result; without "final", exits 0 once all tones ended
  python3 - "$T/cap.raw" "$((n + 1))" "${1:-}" <<'PY'
import statistics, struct, sys
raw = open(sys.argv[1], "rb").read()
want, final = int(sys.argv[2]), sys.argv[3] == "final"
rate = 48000
x = struct.unpack("<%dh" % (len(raw) // 4 * 2), raw[: len(raw) // 4 * 4])[0::2]
# A sample below 200 (the tones peak at 16384) is silence; a sine crosses
# zero in a sample or two, so only runs longer than 2 ms count as gaps.
runs, start, quiet = [], None, 0
for i, v in enumerate(x):
    if abs(v) >= 200:
        if start is None:
            start = i
        elif quiet > 96:
            runs.append((start, i - quiet))
            start = i
        quiet = 0
    elif start is not None:
        quiet += 1
if start is not None and quiet > rate // 2:
    runs.append((start, len(x) - quiet))
if not final:
    sys.exit(0 if len(runs) >= want else 1)
gaps = [(b[0] - a[1]) * 1000 / rate for a, b in zip(runs, runs[1:])]
tones = [(b - a) * 1000 / rate for a, b in runs]
print("tones heard: %d, shortest %.1f ms, longest %.1f ms" % (len(tones), min(tones), max(tones)))
print("gaps (ms): " + " ".join("%.1f" % g for g in gaps))
print("gap median %.1f ms, worst %.1f ms over %d transitions" % (statistics.median(gaps), max(gaps), len(gaps)))
PY
}
end=$((SECONDS + 60 + 6 * n))
until grep -qF "player: playing ${files[$n]}" "$T/velmo.err"; do
  [ "$SECONDS" -ge "$end" ] && { echo "the last tone never started; log:" >&2; tail -20 "$T/velmo.err" >&2; exit 1; }
  sleep 0.5
done
until analyse; do
  [ "$SECONDS" -ge "$end" ] && { echo "the tones did not all play; log:" >&2; tail -20 "$T/velmo.err" >&2; exit 1; }
  sleep 1
done
analyse final
