# Shared by the benchmarks that run the daemon on private services (sourced,
# not run; source it after setting SRC to the source tree): a scratch folder
# $T with the daemon's XDG folders, its settings folder $CFG and $T/music,
# and the services. However the benchmark ends, every pid in `pids` is
# stopped by its pid, then the services, and $T is removed.

bench_start() {  # bench_start NAME: the scratch folder is /tmp/velmo-NAME.XXXXXX
  T=$(mktemp -d "/tmp/velmo-$1.XXXXXX")
  pids=()
  svc=""
  trap bench_cleanup EXIT
  eval "$(bash "$SRC/scripts/services.sh" start)" || { echo "services did not start"; exit 1; }
  svc=$VELMO_SVC_DIR
  export XDG_CONFIG_HOME="$T/cfg" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" HOME="$T"
  CFG="$T/cfg/zq.orvane/velmo"
  mkdir -p "$CFG" "$T/music"
}

settings() {  # settings JSON: the settings file for the daemon's next start
  printf '%s\n' "$1" >"$CFG/settings.json"
}

bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$svc" ] && bash "$SRC/scripts/services.sh" stop "$svc"
  rm -rf "$T"
}

# A port nothing listens on now, for the web remote.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
