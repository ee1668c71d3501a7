#!/usr/bin/env bash
# The whole daemon against a peer music daemon (Debian's mpd, its defaults
# and a pulse output) playing the same 60 s FLAC, MP3 and Ogg Opus files into
# one private PulseAudio null sink, one after the other in one run. This
# daemon plays with the equaliser on and visualisation frames flowing.
#   bench/daemon_compare.sh [VELMO_BIN]
#   BENCH_SECONDS  length of the audio (default 60)
#   BENCH_DIR      where the audio files are kept (default /tmp/velmo-bench)
# Installs mpd when it is missing (this script only; never the tests).
# Prints for each format the CPU share (user+sys over the audio's length) and peak
# RSS of both and their ratios (velmo / mpd), and the longest time this
# daemon's sound server callback took; then, with bench/cpu_stalls built, how
# long this machine itself holds up a running thread (part of that longest).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/player_lib.bash"
bin=$(find_velmo "${1:-}")
secs="${BENCH_SECONDS:-60}"
dir="${BENCH_DIR:-/tmp/velmo-bench}"
mkdir -p "$dir"
if ! command -v mpd >/dev/null; then
  echo "installing mpd ..." >&2
  apt-get install -y --no-install-recommends mpd >/dev/null
  # The package starts a system instance; only ours may play.
  systemctl disable --now mpd.service mpd.socket >/dev/null 2>&1 || true
fi

src="$dir/compare-$secs.wav"
music_wav "$secs" "$src"
[ -s "$dir/compare-$secs.flac" ] || flac --silent -f -o "$dir/compare-$secs.flac" "$src"
[ -s "$dir/compare-$secs.mp3" ] || lame --quiet -b 192 "$src" "$dir/compare-$secs.mp3"
[ -s "$dir/compare-$secs.opus" ] || opusenc --quiet --bitrate 128 "$src" "$dir/compare-$secs.opus"

work=$(mktemp -d /tmp/velmo-bench-compare.XXXXXX)
trap bench_cleanup EXIT
bench_services
sleep 0.5  # the monitor's match rule is in place before the daemon starts

mkdir -p "$work/mpd/music"
cat >"$work/mpd/mpd.conf" <<CONF
music_directory "$work/mpd/music"
db_file "$work/mpd/database"
state_file "$work/mpd/state"
bind_to_address "$work/mpd/socket"
audio_output {
  type "pulse"
  name "bench"
}
CONF

# mpd_say COMMAND...: one command list on mpd's socket; prints the answer.
mpd_say() {
  python3 - "$work/mpd/socket" "$@" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rwb")
f.readline()  # greeting
out = []
for cmd in sys.argv[2:]:
    f.write((cmd + "\n").encode()); f.flush()
    while True:
        line = f.readline().decode()
        if not line: sys.exit("mpd closed the connection")
        if line == "OK\n": break
        if line.startswith("ACK"): sys.exit(line.strip())
        out.append(line)
print("".join(out), end="")
PY
}
# mpd_play FILE NAME: plays FILE under /usr/bin/time into $work/NAME.time.
mpd_play() {
  local file=$1 name=$2 m i
  rm -f "$work/mpd/music/"* "$work/mpd/database" "$work/mpd/state"
  cp "$file" "$work/mpd/music/"
  echo "playing $secs s of $file with mpd ..." >&2
  /usr/bin/time -f "%U %S %M %e" -o "$work/$name.time" mpd --no-daemon --stderr "$work/mpd/mpd.conf" \
    >/dev/null 2>"$work/$name.err" &
  m=$!
  for i in $(seq 1 100); do [ -S "$work/mpd/socket" ] && break; sleep 0.1; done
  mpd_say "update" >/dev/null
  for i in $(seq 1 300); do mpd_say "status" | grep -q '^updating_db' || break; sleep 0.1; done
  mpd_say "add $(basename "$file")" "play" >/dev/null
  for i in $(seq 1 $(((secs + 60) * 10))); do
    mpd_say "status" | grep -q '^state: stop' && break
    sleep 0.1
  done
  stop_timed "$m"
}

rows=()
for fmt in flac mp3 opus; do
  file="$dir/compare-$secs.$fmt"
  velmo_play "$bin" "$file" "velmo-$fmt" "$secs"
  mpd_play "$file" "mpd-$fmt"
  longest=$(grep -o 'longest [0-9]* us' "$work/velmo-$fmt.err" | awk '{print $2}' | sort -n | tail -1)
  rows+=("$fmt $(cat "$work/velmo-$fmt.time") $(cat "$work/mpd-$fmt.time") ${longest:-0}")
done

# The machine's own stalls: a share of any longest callback above.
stalls="$(dirname "$bin")/../bench/cpu_stalls"
[ -x "$stalls" ] && "$stalls" 10 2>/dev/null | grep 'machine stalls' >&2

# CPU share over the audio's length: each daemon's wall time also holds its
# start-up and the wait for the end, which are not playing.
printf '%s\n' "${rows[@]}" | awk -v secs="$secs" '
BEGIN { printf "%-5s %10s %10s %9s %11s %11s %9s %12s\n", "", "velmo_cpu%", "mpd_cpu%", "cpu_ratio", "velmo_MiB", "mpd_MiB", "rss_ratio", "longest_cb_ms" }
{
  vc = 100 * ($2 + $3) / secs; mc = 100 * ($6 + $7) / secs
  printf "%-5s %10.2f %10.2f %9.2f %11.1f %11.1f %9.2f %12.2f\n", $1, vc, mc, (mc > 0 ? vc / mc : 0), $4 / 1024, $8 / 1024, ($8 > 0 ? $4 / $8 : 0), $10 / 1000
}'
