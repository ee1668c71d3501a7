#!/usr/bin/env bash
# CPU time and peak memory of the whole daemon playing a 44.1 kHz FLAC file
# (5 minutes by default) with the equaliser on and visualisation signals
# flowing on the bus, against paplay playing the same audio decoded to WAV.
# Both play into a PulseAudio null sink on private services, in real time, so
# a run takes a little more than twice the audio's length.
#   bench/player_cpu.sh [VELMO_BIN]
#   VELMO_BIN      the daemon (default: $VELMO_BIN, else the first
#                  build*/src/velmo of an optimised build without sanitizers)
#   BENCH_SECONDS  length of the audio (default 300)
#   BENCH_DIR      where the audio files are kept (default /tmp/velmo-bench)
# Prints CPU seconds per minute of audio and peak RSS for both, and
# velmo / paplay (1 means as cheap as the plain player).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-${VELMO_BIN:-}}"
if [ -z "$bin" ]; then
  for d in "$root"/build*/; do
    c="$d/CMakeCache.txt"
    [ -x "$d/src/velmo" ] && [ -f "$c" ] || continue
    grep -q '^VELMO_SANITIZE:STRING=$' "$c" || continue
    grep -q '^CMAKE_BUILD_TYPE:STRING=Debug$' "$c" && continue
    bin="$d/src/velmo"; break
  done
fi
[ -n "$bin" ] && [ -x "$bin" ] || { echo "no optimised velmo found; build one or pass its path" >&2; exit 1; }
bin="$(realpath "$bin")"
secs="${BENCH_SECONDS:-300}"
dir="${BENCH_DIR:-/tmp/velmo-bench}"
mkdir -p "$dir"

# Music-like content: tones, a sweep and noise, left and right different.
src="$dir/player-$secs.wav"
flac_file="$dir/player-$secs.flac"
dec="$dir/player-$secs-decoded.wav"
[ -s "$src" ] || sox -R -n -r 44100 -c 2 -b 16 "$src" synth "$secs" sine 220 sine 330 synth "$secs" sine 100-8000 \
  synth "$secs" pinknoise mix vol 0.5
[ -s "$flac_file" ] || flac --silent -f -o "$flac_file" "$src"
[ -s "$dec" ] || flac --silent -d -f -o "$dec" "$flac_file"

work=$(mktemp -d /tmp/velmo-bench-player.XXXXXX)
svc=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$svc" ] && bash "$root/scripts/services.sh" stop "$svc"
  rm -rf "$work"
}
trap cleanup EXIT
eval "$(bash "$root/scripts/services.sh" start)"
svc=$VELMO_SVC_DIR
export XDG_CONFIG_HOME="$work/cfg" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" HOME="$work"
cfg="$XDG_CONFIG_HOME/zq.orvane/velmo"
mkdir -p "$cfg"
# Equaliser on with one band boosted (all-zero bands install no filter).
cat >"$cfg/settings.json" <<'EOF'
{"crossfadeSec": 0, "httpEnabled": false, "enrichLyrics": false, "enrichMeta": false, "eqEnabled": true,
 "eqBands": [{"type": "lowshelf", "freq": 60, "gain": 3, "q": 0.9}, {"type": "peak", "freq": 250, "gain": 0, "q": 1.41},
             {"type": "peak", "freq": 1000, "gain": -2, "q": 1.41}, {"type": "peak", "freq": 4000, "gain": 0, "q": 1.41},
             {"type": "highshelf", "freq": 16000, "gain": 2, "q": 0.9}]}
EOF

wait_log() {  # wait_log FILE PATTERN SECONDS
  local i
  for i in $(seq 1 $(($3 * 10))); do
    grep -q -- "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}
# Stops the daemon that /usr/bin/time (pid $1) runs, and waits for both.
stop_daemon() {
  local child
  child=$(pgrep -P "$1" || true)
  [ -n "$child" ] && kill -TERM "$child"
  wait "$1" || true
}

# The file's analysis is made once, before the measured run, which then takes
# it from the library as a later play of the same file would.
echo "analysing $flac_file ..." >&2
/usr/bin/time -o /dev/null "$bin" "$flac_file" >/dev/null 2>"$work/warm.err" &
W=$!
wait_log "$work/warm.err" "scanner: done" 300 || { echo "analysis did not finish" >&2; tail "$work/warm.err" >&2; exit 1; }
stop_daemon "$W"
rm -f "$cfg/session.m3u" "$cfg/session_pos.json"

dbus-monitor --session --profile "type='signal',interface='zq.orvane.velmo',member='vizFrame'" >"$work/viz.txt" 2>/dev/null &
pids+=($!)
sleep 0.5

echo "playing $secs s with velmo ..." >&2
/usr/bin/time -f "%U %S %M %e" -o "$work/velmo.time" "$bin" "$flac_file" >/dev/null 2>"$work/velmo.err" &
V=$!
wait_log "$work/velmo.err" "queue: track finished" $((secs + 60)) || { echo "playback did not finish" >&2; tail "$work/velmo.err" >&2; exit 1; }
stop_daemon "$V"
grep -q "scanner: library hit" "$work/velmo.err" || echo "warning: the measured run analysed the file again" >&2
viz=$(awk -F'\t' '$1 == "sig" && $NF == "vizFrame"' "$work/viz.txt" | wc -l)

echo "playing $secs s with paplay ..." >&2
/usr/bin/time -f "%U %S %M %e" -o "$work/paplay.time" paplay "$dec"

read -r vu vs vm ve <"$work/velmo.time"
read -r pu ps pm pe <"$work/paplay.time"
awk -v secs="$secs" -v vu="$vu" -v vs="$vs" -v vm="$vm" -v ve="$ve" -v pu="$pu" -v ps="$ps" -v pm="$pm" -v pe="$pe" \
  -v viz="$viz" 'BEGIN {
  min = secs / 60
  vc = (vu + vs) / min; pc = (pu + ps) / min
  printf "%-7s %12s %12s %10s %10s\n", "", "cpu_s/min", "user+sys_s", "rss_MiB", "wall_s"
  printf "%-7s %12.3f %12.2f %10.1f %10.1f\n", "velmo", vc, vu + vs, vm / 1024, ve
  printf "%-7s %12.3f %12.2f %10.1f %10.1f\n", "paplay", pc, pu + ps, pm / 1024, pe
  printf "ratio   cpu %.2f   rss %.2f   (velmo / paplay)\n", (pc > 0 ? vc / pc : 0), (pm > 0 ? vm / pm : 0)
  printf "vizFrame signals: %d (%.1f a second of audio)\n", viz, viz / secs
}'
