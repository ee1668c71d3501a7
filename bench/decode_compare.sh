#!/usr/bin/env bash
# Decode speed of velmo's readers against each codec library's own command-line
# decoder, on 5-minute files made here (sox + the format's encoder).
#   bench/decode_compare.sh [VELMO_TOOL] [RUNS]
#   VELMO_TOOL  path of velmo-tool (default: $VELMO_TOOL, else the first
#               build*/tools/velmo-tool in the source tree)
#   RUNS        timed runs per command (default 5; best run counts without
#               hyperfine, the mean with it)
#   BENCH_DIR   where the test files are kept (default /tmp/velmo-bench)
# Prints one row per format: seconds for velmo-tool, for the reference, and
# velmo / reference (below 1 means velmo is faster).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tool="${1:-${VELMO_TOOL:-}}"
if [ -z "$tool" ]; then
  for t in "$root"/build*/tools/velmo-tool; do [ -x "$t" ] && { tool="$t"; break; }; done
fi
[ -n "$tool" ] && [ -x "$tool" ] || { echo "velmo-tool not found; build it or pass its path" >&2; exit 1; }
tool="$(realpath "$tool")"
runs="${2:-5}"
dir="${BENCH_DIR:-/tmp/velmo-bench}"
mkdir -p "$dir"
cd "$dir"

# Music-like content: tones, a sweep and noise, left and right different.
make_src() { # rate out
  [ -s "$2" ] || sox -R -n -r "$1" -c 2 -b 16 "$2" synth 300 sine 220 sine 330 synth 300 sine 100-8000 \
    synth 300 pinknoise mix vol 0.5
}
make_src 44100 src44.wav
make_src 48000 src48.wav
mk() { [ -s "$1" ] || { shift; "$@"; }; }
mk bench.wav  cp src44.wav bench.wav
mk bench.mp3  lame --quiet -b 192 src44.wav bench.mp3
mk bench.flac flac --silent -o bench.flac src44.wav
mk bench.ogg  oggenc --quiet -q 5 -o bench.ogg src44.wav
mk bench.opus opusenc --quiet src48.wav bench.opus
mk bench.webm ffmpeg -nostdin -loglevel error -y -i src48.wav -c:a libopus bench.webm

# Reference decoders, each writing raw or WAV PCM to stdout.
declare -A ref=(
  [wav]="cat bench.wav"
  [mp3]="mpg123 -q -s bench.mp3"
  [flac]="flac -s -d -c bench.flac"
  [ogg]="oggdec -Q -o - bench.ogg"
  [opus]="opusdec --quiet bench.opus -"
  [webm]="ffmpeg -nostdin -loglevel error -c:a libopus -i bench.webm -f s16le -"
)

# Seconds for one command (stdout discarded).
if command -v hyperfine >/dev/null; then
  timeit() {
    if hyperfine --style none --warmup 1 --runs "$runs" --export-json t.json "$1 > /dev/null" >/dev/null 2>&1; then
      python3 -c 'import json;print("%.3f"%json.load(open("t.json"))["results"][0]["mean"])'
    else
      echo failed
    fi
  }
else
  timeit() {
    local best="" t
    sh -c "$1" >/dev/null 2>&1  # warm the page cache
    for _ in $(seq "$runs"); do
      t=$( { /usr/bin/time -f %e sh -c "$1 > /dev/null 2>/dev/null"; } 2>&1 | tail -1)
      if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best="$t"; fi
    done
    echo "$best"
  }
fi

printf '%-6s %10s %10s %8s   %s\n' format velmo_s ref_s ratio reference
for f in wav mp3 flac ogg opus webm; do
  v=$(timeit "$tool decode bench.$f --out /dev/null")
  r=$(timeit "${ref[$f]}")
  ratio=$(awk -v a="$v" -v b="$r" 'BEGIN{ if (a+0 > 0 && b+0 > 0) printf "%.2f", a/b; else print "n/a" }')
  printf '%-6s %10s %10s %8s   %s\n' "$f" "$v" "$r" "$ratio" "${ref[$f]%% *}"
done
