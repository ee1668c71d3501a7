#!/usr/bin/env bash
# The installed daemon under its unit's sandbox, as a systemd user manager
# runs it: every sandbox setting of the installed velmo.service is handed to
# `systemd-run --user`, and the daemon must still answer on the bus, play a
# file through PulseAudio, serve the web remote and shut down cleanly.
#
#   sandbox_play.sh --current PREFIX SRC   the calling user's own manager
#   sandbox_play.sh --private PREFIX SRC   as root, in a mount namespace of
#       its own (unshare -m): a user manager for "nobody" is started there,
#       for machines whose PID 1 is not systemd
#
# Prints ok/FAIL lines; exits with the number of failures (125: could not
# set up, with the reason).
set -uo pipefail
mode=${1:?usage}; P=${2:?usage}; SRC=${3:?usage}
UNIT="$P/lib/systemd/user/velmo.service"
fails=0
U=$(mktemp -d /tmp/velmo-sbx.XXXXXX)
chmod 755 "$U"
mgr=""
cgroups=()
svc=""
unit=velmo-sandbox-$$.service

check() {
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); return 1; fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
same() { [ "$1" = "$2" ] || { printf 'expected %s, got %s\n' "$2" "$1"; return 1; }; }
setup_failed() { echo "setup: $*"; exit 125; }

if [ "$mode" = --private ]; then
  RUNTIME=/run/user/65534
  as_user() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env HOME="$U/home" XDG_RUNTIME_DIR="$RUNTIME" "$@"
  }
else
  RUNTIME=${XDG_RUNTIME_DIR:?}
  as_user() { env HOME="$U/home" "$@"; }
fi
# HOME is the test's own: the unit's folders (%h) are made there.
export HOME="$U/home"

cleanup() {
  local c p
  as_user systemctl --user stop "$unit" >/dev/null 2>&1
  [ -n "$svc" ] && as_user bash "$SRC/scripts/services.sh" stop "$svc"
  if [ -n "$mgr" ]; then
    as_user systemctl --user exit >/dev/null 2>&1
    wait_for 20 eval '! kill -0 $mgr 2>/dev/null' || kill "$mgr" 2>/dev/null
    # What the manager started and left (its session bus) goes by pid.
    for c in "${cgroups[@]}"; do
      while read -r p; do
        [ "$p" != $$ ] && kill "$p" 2>/dev/null
      done < <(find "$c" -name cgroup.procs -exec cat {} + 2>/dev/null)
    done
  fi
  for c in "${cgroups[@]}"; do
    echo $$ >"$(dirname "$c")/cgroup.procs" 2>/dev/null
    wait_for 10 eval '! find "$c" -name cgroup.procs -exec cat {} + 2>/dev/null | grep -q .'
    find "$c" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  rm -rf "$U" ${svc:+"$svc"}
}
trap cleanup EXIT
# A stopped run still cleans up.
trap 'exit 143' TERM INT

# The daemon's folders are made as on a first start: the data folder by the
# unit's ExecStartPre, the other two by the manager (ConfigurationDirectory=,
# CacheDirectory=), except the calling user's manager, which would make
# them in the real home folder.
mkdir -p "$U/home" "$U/music"
[ "$mode" = --current ] && mkdir -p "$U/home/.config/zq.orvane/velmo" "$U/home/.cache/zq.orvane/velmo"
sox -n -r 44100 -c 2 -b 16 "$U/music/tone.wav" synth 30 sine 440 vol 0.3 ||
  setup_failed "sox could not make the test file"

if [ "$mode" = --private ]; then
  chown -R nobody:nogroup "$U"
  # The manager manages the cgroup it starts in, and would take over the
  # machine's root cgroup if started there: it gets one of its own first.
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    cgroups=("/sys/fs/cgroup/velmo-sbx.$$")
  elif [ -d /sys/fs/cgroup/systemd ]; then
    cgroups=("/sys/fs/cgroup/systemd/velmo-sbx.$$")
    [ -d /sys/fs/cgroup/unified ] && cgroups+=("/sys/fs/cgroup/unified/velmo-sbx.$$")
  else
    setup_failed "no cgroup hierarchy a user manager could use"
  fi
  for c in "${cgroups[@]}"; do
    mkdir "$c" && chown -R nobody:nogroup "$c" && echo $$ >"$c/cgroup.procs" ||
      setup_failed "cannot make the cgroup $c"
  done
  for c in "${cgroups[@]}"; do
    grep -q ":/velmo-sbx.$$\$" /proc/self/cgroup || setup_failed "not moved into $c"
  done
  # What a systemd-booted machine has and this one lacks, only in this
  # mount namespace: the marker of a systemd system, the folder it stages
  # units' namespaces in, and the user's runtime folder under /run/user
  # (where the manager keeps the nodes it masks paths with).
  mount -t tmpfs -o mode=755 tmpfs /run/systemd && mkdir /run/systemd/system /run/systemd/unit-root &&
    mount -t tmpfs -o mode=755 tmpfs /run/user && mkdir -m 700 "$RUNTIME" && chown nobody:nogroup "$RUNTIME" ||
    setup_failed "cannot prepare /run in the private mount namespace"
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$U/home" XDG_RUNTIME_DIR="$RUNTIME" /lib/systemd/systemd --user >"$U/manager.log" 2>&1 &
  mgr=$!
  wait_for 30 eval 'as_user systemctl --user is-system-running >/dev/null 2>&1' || {
    cat "$U/manager.log"
    setup_failed "the user manager did not come up"
  }
  echo "ok   a user manager runs for nobody in a private mount namespace"
fi

# Buses and a sound server of the test's own, for that user.
env_lines=$(as_user bash "$SRC/scripts/services.sh" start) || setup_failed "services did not start"
eval "$env_lines"
svc=$VELMO_SVC_DIR

# The unit's sandbox, setting by setting, and its ExecStartPre; what starts
# and restarts it stays out. systemd-run expands no specifiers: %h is the
# home folder.
# A manager of the calling user would make ConfigurationDirectory= and
# CacheDirectory= in the real home folder: those two are left out there.
skip='Type|BusName|ExecStart|Restart|RestartSec|RestartPreventExitStatus'
[ "$mode" = --current ] && skip="$skip|ConfigurationDirectory|CacheDirectory"
props=()
while IFS= read -r l; do
  props+=(-p "${l//%h/$HOME}")
done < <(sed -n '/^\[Service\]/,/^\[/p' "$UNIT" | grep -E '^[A-Z][A-Za-z]+=' | grep -vE "^($skip)=")
check "the unit's sandbox settings were read (at least 20)" [ "${#props[@]}" -ge 40 ]

# The test's files live under /tmp, which the sandbox replaces with a
# private one: only they are bound back in (the binaries and the music
# read-only; the buses' sockets and the home folder as they are).
probe=$(mktemp /tmp/velmo-sbx-probe.XXXXXX)
port=$((20000 + RANDOM % 20000))
# Without --wait systemd-run needs no user bus, only the manager's own
# socket; the unit stays after the daemon ends, for its exit status.
as_user systemd-run --user --unit="$unit" -p RemainAfterExit=yes \
  -p BindReadOnlyPaths="$P" -p BindReadOnlyPaths="$U/music" -p BindPaths="$svc" -p BindPaths="$HOME" \
  -p StandardOutput=file:"$U/daemon.log" -p StandardError=file:"$U/daemon.log" \
  -E DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" -E DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
  -E PULSE_SERVER="$PULSE_SERVER" -E HOME="$HOME" -E XDG_CONFIG_HOME="$HOME/.config" \
  -E XDG_DATA_HOME="$HOME/.local/share" -E XDG_CACHE_HOME="$HOME/.cache" \
  "${props[@]}" "$(sed -n 's/^ExecStart=//p' "$UNIT")" -http "$port" "$U/music/tone.wav" >"$U/run.log" 2>&1
check "systemd-run started the sandboxed unit" [ $? = 0 ]

call() { as_user dbus-send --session --print-reply --reply-timeout=10000 --dest=zq.orvane.velmo /zq/orvane/velmo "zq.orvane.velmo.$1" 2>&1; }
ready() { call IsReady | grep -q "boolean true"; }
playing() { grep -q "player: playing $U/music/tone.wav" "$U/daemon.log" 2>/dev/null; }
streaming() { as_user pactl list sink-inputs short 2>/dev/null | grep -q .; }
check "the sandboxed daemon answers IsReady" wait_for 60 ready
check "it plays the file" wait_for 60 playing
check "its stream is on the sound server" wait_for 30 streaming
if command -v curl >/dev/null; then
  check "the web remote answers on its port" \
    wait_for 30 eval '[ "$(curl -s -o /dev/null -w "%{http_code}" "http://127.0.0.1:$port/")" = 200 ]'
fi
pid=$(as_user systemctl --user show -p MainPID --value "$unit")
if [ -n "$pid" ] && [ "$pid" != 0 ] && [ -r "/proc/$pid/status" ]; then
  check "it runs with no new privileges" grep -qE '^NoNewPrivs:\s+1$' "/proc/$pid/status"
  check "it runs under a seccomp filter" grep -qE '^Seccomp:\s+2$' "/proc/$pid/status"
  check "it runs in a user namespace that maps only its own user" \
    eval '[ "$(wc -l <"/proc/$pid/uid_map")" = 1 ] && [ "$(awk "{ print \$3 }" "/proc/$pid/uid_map")" = 1 ]'
  check "its /tmp is its own" eval '[ -d "/proc/$pid/root/tmp" ] && [ ! -e "/proc/$pid/root$probe" ]'
else
  check "the unit has a main process" false
fi
rm -f "$probe"
check "it keeps its library in its data folder" \
  wait_for 20 test -s "$HOME/.local/share/zq.orvane/velmo/library.db"
out=$(call Shutdown)
check "Shutdown answered" grep -q "^method return" <<<"$out" || echo "$out"
show() { as_user systemctl --user show -p "$1" --value "$unit" 2>/dev/null; }
check "the daemon ended after Shutdown" wait_for 30 eval '[ "$(show SubState)" = exited ] || [ "$(show ActiveState)" = failed ]'
check "with status 0" same "$(show ExecMainCode)/$(show ExecMainStatus)" "1/0"
if [ "$fails" -gt 0 ]; then
  for f in run.log daemon.log; do [ -f "$U/$f" ] && { echo "--- $f"; tail -30 "$U/$f"; }; done
fi
exit "$fails"
