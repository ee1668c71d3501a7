# Shared by the whole-daemon playback benchmarks: the daemon to measure,
# music-like audio, private services with the equaliser on, and one measured
# play of a file. Source it after setting `root` to the source tree.

# An optimised build without sanitizers: $1 if given, else $VELMO_BIN, else
# the first such build*/src/velmo.
find_velmo() {
  local bin="${1:-${VELMO_BIN:-}}" d c
  if [ -z "$bin" ]; then
    for d in "$root"/build*/; do
      c="$d/CMakeCache.txt"
      [ -x "$d/src/velmo" ] && [ -f "$c" ] || continue
      grep -q '^VELMO_SANITIZE:STRING=$' "$c" || continue
      grep -q '^CMAKE_BUILD_TYPE:STRING=Debug$' "$c" && continue
      bin="$d/src/velmo"; break
    done
  fi
  [ -n "$bin" ] && [ -x "$bin" ] || { echo "no optimised velmo found; build one or pass its path" >&2; return 1; }
  realpath "$bin"
}

# music_wav SECONDS FILE: tones, a sweep and noise, left and right different.
music_wav() {
  [ -s "$2" ] || sox -R -n -r 44100 -c 2 -b 16 "$2" synth "$1" sine 220 sine 330 synth "$1" sine 100-8000 \
    synth "$1" pinknoise mix vol 0.5
}

# Private bus and sound server, the daemon's folders under $work, the
# equaliser on with bands boosted and cut (all-zero bands install no filter).
# The caller's EXIT trap must call bench_cleanup.
bench_svc=""
bench_pids=()
bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$bench_svc" ] && bash "$root/scripts/services.sh" stop "$bench_svc"
  rm -rf "$work"
}
bench_services() {
  eval "$(bash "$root/scripts/services.sh" start)"
  bench_svc=$VELMO_SVC_DIR
  export XDG_CONFIG_HOME="$work/cfg" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" HOME="$work"
  cfg="$XDG_CONFIG_HOME/zq.orvane/velmo"
  mkdir -p "$cfg"
  cat >"$cfg/settings.json" <<'JSON'
{"crossfadeSec": 0, "httpEnabled": false, "enrichLyrics": false, "enrichMeta": false, "eqEnabled": true,
 "eqBands": [{"type": "lowshelf", "freq": 60, "gain": 3, "q": 0.9}, {"type": "peak", "freq": 250, "gain": 0, "q": 1.41},
             {"type": "peak", "freq": 1000, "gain": -2, "q": 1.41}, {"type": "peak", "freq": 4000, "gain": 0, "q": 1.41},
             {"type": "highshelf", "freq": 16000, "gain": 2, "q": 0.9}]}
JSON
  # Visualisation frames flow only while someone listens for them.
  dbus-monitor --session --profile "type='signal',interface='zq.orvane.velmo',member='vizFrame'" >"$work/viz.txt" 2>/dev/null &
  bench_pids+=($!)
}

wait_log() {  # wait_log FILE PATTERN SECONDS
  local i
  for i in $(seq 1 $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Stops the program that /usr/bin/time (pid $1) runs, and waits for both.
stop_timed() {
  local child
  child=$(pgrep -P "$1" || true)
  [ -n "$child" ] && kill -TERM "$child"
  wait "$1" || true
}

# velmo_play BIN FILE NAME SECONDS: analyses FILE once (the measured run then
# takes it from the library, as any later play would), then plays it under
# /usr/bin/time into $work/NAME.time ("user sys maxrss_kib wall"), its log in
# $work/NAME.err.
velmo_play() {
  local bin=$1 file=$2 name=$3 secs=$4 w v
  echo "analysing $file ..." >&2
  /usr/bin/time -o /dev/null "$bin" "$file" >/dev/null 2>"$work/$name.warm.err" &
  w=$!
  wait_log "$work/$name.warm.err" "scanner: done" 300 || { echo "analysis did not finish" >&2; tail "$work/$name.warm.err" >&2; return 1; }
  stop_timed "$w"
  rm -f "$cfg/session.m3u" "$cfg/session_pos.json"
  echo "playing $secs s of $file with velmo ..." >&2
  /usr/bin/time -f "%U %S %M %e" -o "$work/$name.time" "$bin" "$file" >/dev/null 2>"$work/$name.err" &
  v=$!
  wait_log "$work/$name.err" "queue: track finished" $((secs + 60)) || { echo "playback did not finish" >&2; tail "$work/$name.err" >&2; return 1; }
  stop_timed "$v"
  rm -f "$cfg/session.m3u" "$cfg/session_pos.json"
  grep -q "scanner: library hit" "$work/$name.err" || echo "warning: the measured run analysed the file again" >&2
}
