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
. "$root/bench/player_lib.bash"
bin=$(find_velmo "${1:-}")
secs="${BENCH_SECONDS:-300}"
dir="${BENCH_DIR:-/tmp/velmo-bench}"
mkdir -p "$dir"

src="$dir/player-$secs.wav"
flac_file="$dir/player-$secs.flac"
dec="$dir/player-$secs-decoded.wav"
music_wav "$secs" "$src"
[ -s "$flac_file" ] || flac --silent -f -o "$flac_file" "$src"
[ -s "$dec" ] || flac --silent -d -f -o "$dec" "$flac_file"

work=$(mktemp -d /tmp/velmo-bench-player.XXXXXX)
trap bench_cleanup EXIT
bench_services
sleep 0.5  # the monitor's match rule is in place before the daemon starts

velmo_play "$bin" "$flac_file" velmo "$secs"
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
