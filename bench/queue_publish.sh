#!/usr/bin/env bash
# Queue publication figures:
#   1. queue_publish_bench (Google Benchmark): one publication at 10,000 and
#      2,000 entries, on a private session bus, and its parts.
#   2. The real daemon: AddTrack of a folder of 2,000 short WAV files, timed
#      from the call to the first queueList signal that holds all of them,
#      and the number of queueList signals sent on the way.
# Usage: queue_publish.sh QUEUE_PUBLISH_BENCH VELMO_BIN
set -euo pipefail
BENCH=${1:?queue_publish_bench binary}
V=${2:?velmo binary}
SRC=$(cd "$(dirname "$0")/.." && pwd)
N=${VELMO_BENCH_FILES:-2000}
T=$(mktemp -d /tmp/velmo-qpub.XXXXXX)
pids=()
svc=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$svc" ] && bash "$SRC/scripts/services.sh" stop "$svc"
  rm -rf "$T"
}
trap cleanup EXIT

eval "$(bash "$SRC/scripts/services.sh" start)"
svc=$VELMO_SVC_DIR

echo "== one publication (queue task, real hooks, session file, D-Bus signals)"
"$BENCH" --benchmark_min_time=0.5

echo "== AddTrack of a folder of $N files to the published queue (real daemon)"
export XDG_CONFIG_HOME="$T/cfg" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" HOME="$T"
mkdir -p "$T/cfg/zq.orvane/velmo" "$T/music"
# Loaded paused, so playback does not publish on its own while we time.
printf '{"noAutoplay":true,"httpEnabled":false}\n' >"$T/cfg/zq.orvane/velmo/settings.json"
sox -n -r 44100 -c 2 -b 16 "$T/one.wav" synth 0.3 sine 440 vol 0.3
names=()
for i in $(seq -w 1 "$N"); do names+=("$T/music/t$i.wav"); done
tee "${names[@]}" <"$T/one.wav" >/dev/null

"$V" >"$T/d.out" 2>"$T/d.err" &
pids+=($!)
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=zq.orvane.velmo /zq/orvane/velmo zq.orvane.velmo.IsReady >/dev/null 2>&1 && break
  sleep 0.05
done
dbus-monitor --session "type='signal',interface='zq.orvane.velmo',member='queueList'" >"$T/mon.txt" 2>/dev/null &
pids+=($!)
sleep 0.5
t0=$(date +%s.%N)
dbus-send --session --print-reply --dest=zq.orvane.velmo /zq/orvane/velmo zq.orvane.velmo.AddTrack string:"$T/music" >/dev/null
want="\"i\":$((10#$N - 1)),"
for _ in $(seq 1 1200); do
  grep -qF "$want" "$T/mon.txt" && break
  sleep 0.1
done
sleep 0.3
# queueList signals with their time stamps and item counts, up to the first complete list.
awk -v want="$((10#$N))" '
  /member=queueList/ { for (i = 1; i <= NF; i++) if ($i ~ /^time=/) t = substr($i, 6) }
  /^ *string "\{/ { n = gsub(/"i":/, "&"); print t, n; if (n == want) exit }' "$T/mon.txt" >"$T/lists.txt"
last=$(tail -1 "$T/lists.txt")
if [ "${last#* }" != "$((10#$N))" ]; then echo "the complete queue was never published"; exit 1; fi
awk -v t0="$t0" -v n="$(wc -l <"$T/lists.txt")" '
  END { printf "AddTrack -> complete queueList: %.2f s, %d queueList signals on the way\n", $1 - t0, n }' "$T/lists.txt"
echo "adds logged: $(grep -c 'queue: add ' "$T/d.err"), analyses done so far: $(grep -c 'scanner: done ' "$T/d.err")"
