#!/usr/bin/env bash
# Builds (when needed) and runs each libFuzzer harness for SECONDS, seeded with
# small test fixtures (the decoders) or the committed seeds in fuzz/seeds/NAME
# (the parsers of what other devices send). Usage: fuzz/run.sh SECONDS [harness...]
#   VELMO_FUZZ_BUILD  build directory (default: build-fuzz in the source tree)
#   VELMO_FUZZ_JOBS   parallel build jobs (default 2)
# Each harness keeps its corpus in BUILD/corpus/NAME, so later runs start from
# what earlier runs found; crash inputs go to BUILD/artifacts/. Exit status is
# non-zero when any harness reports a finding.
set -euo pipefail
decoders=(wav ogg_opus webm)
parsers=(http multipart json_body m3u lrc online settings session_pos)
secs="${1:?usage: fuzz/run.sh SECONDS [${decoders[*]} ${parsers[*]} ...]}"
shift
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${decoders[@]}" "${parsers[@]}")

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMO_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${VELMO_FUZZ_JOBS:-2}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_FUZZ=ON -DVELMO_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' "${harnesses[@]}")

# Seeds: the decoder fixtures, cut to their first 16 KiB (headers and the first
# frames are what the harnesses explore; the rest only slows them down).
fixtures="$build/fixtures/decode"
for s in "$root"/tests/decode/fixtures_*.sh; do bash "$s" "$fixtures" >/dev/null 2>&1 || echo "warning: $s failed" >&2; done
seed() { # name files...
  local dir="$build/seeds/$1"; shift
  mkdir -p "$dir"
  for f in "$@"; do
    [ -f "$f" ] || continue
    head -c 16384 "$f" >"$dir/$(basename "$f")"
  done
}
is_ebml() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 1a45dfa3 ]; }
shopt -s nullglob globstar
wavs=() oggs=() webms=()
for f in "$fixtures"/**/*.wav; do wavs+=("$f"); done
for f in "$fixtures"/**/*.opus "$fixtures"/**/*.webm; do
  if is_ebml "$f"; then webms+=("$f"); else oggs+=("$f"); fi
done
seed wav "${wavs[@]}"
seed ogg_opus "${oggs[@]}"
seed webm "${webms[@]}"
for h in "${parsers[@]}"; do
  mkdir -p "$build/seeds/$h"
  cp "$root/fuzz/seeds/$h"/* "$build/seeds/$h/" 2>/dev/null || true
done

status=0
for h in "${harnesses[@]}"; do
  corpus="$build/corpus/$h"
  mkdir -p "$corpus" "$build/artifacts"
  echo "== fuzz_$h for ${secs}s"
  extra=()
  # The parsers log every input they refuse; their own standard error is
  # discarded (libFuzzer and the sanitizers keep a copy of it for reports).
  [[ " ${parsers[*]} " == *" $h "* ]] && extra+=(-close_fd_mask=2)
  if ! "$build/fuzz/fuzz_$h" "$corpus" "$build/seeds/$h" "${extra[@]}" \
      -max_total_time="$secs" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/${h}-" 2>"$build/fuzz_$h.log"; then
    status=1
    echo "fuzz_$h: FINDING, see $build/fuzz_$h.log and $build/artifacts/" >&2
    grep -E 'ERROR|SUMMARY|==[0-9]+==' "$build/fuzz_$h.log" | head -5 >&2 || true
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|cov:' "$build/fuzz_$h.log" | tail -4
done
exit $status
