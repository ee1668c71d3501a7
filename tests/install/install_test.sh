#!/usr/bin/env bash
# The daemon as it is installed and packaged:
#   1. `cmake --install` into a temporary prefix gives exactly the binaries,
#      the user unit, the bus activation file and the desktop entry, each
#      naming the binary of that prefix; the installed velmo-tool still
#      finds the commands it hands over;
#   2. the unit passes `systemd-analyze --user verify` without a single
#      remark, the desktop entry passes desktop-file-validate;
#   3. on a private bus that lists the installed service folder, IsReady
#      with no daemon running starts the installed binary, which answers
#      true; after Shutdown the next call starts a fresh one;
#   4. `cpack -G DEB` builds a package whose dependencies come from the
#      binaries and whose files name /usr/bin/velmo; with root rights it is
#      installed with dpkg -i, `velmo -h` runs from PATH, the unit is found
#      by name on the user unit path, and the package is removed again.
#
#   install_test.sh BUILD_DIR     (a plain build of the velmo and velmo-tool targets)
set -uo pipefail
B=$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/velmo-inst.XXXXXX)
P="$T/prefix"
fails=0
pids=()      # processes to stop at the end, by pid
svc=""
on_bus=0     # the private activation bus runs
deb_installed=0
SUDO=""

cleanup() {
  local p
  # A daemon a failed check left running on the private bus goes first.
  if [ "$on_bus" = 1 ]; then p=$(owner_pid) && [ -n "$p" ] && kill "$p" 2>/dev/null; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$svc" ] && bash "$SRC/scripts/services.sh" stop "$svc"
  if [ "$deb_installed" = 1 ]; then $SUDO dpkg -r velmo >/dev/null 2>&1; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $T $svc"; else rm -rf "$T" ${svc:+"$svc"}; fi
}
trap cleanup EXIT

check() {  # check NAME COMMAND...: also returns the outcome
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); return 1; fi
}
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
same() { [ "$1" = "$2" ] || { printf 'expected:\n%s\ngot:\n%s\n' "$2" "$1"; return 1; }; }
has_line() { grep -qxF -- "$2" "$1"; }  # has_line FILE LINE
quiet_verify() {  # quiet_verify UNIT: passes, and has nothing to say
  local out
  out=$(XDG_RUNTIME_DIR="$T/run" systemd-analyze --user verify --man=no "$1" 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
mkdir -p "$T/run" && chmod 700 "$T/run"

EXPECTED="bin/velmo
bin/velmo-tool
bin/velmo-tool-extra
lib/systemd/user/velmo.service
share/applications/daverov-velmo.desktop
share/dbus-1/services/zq.orvane.velmo.service"
UNIT=lib/systemd/user/velmo.service
BUSFILE=share/dbus-1/services/zq.orvane.velmo.service
DESKTOP=share/applications/daverov-velmo.desktop

# --- 1. the installed files
cmake --install "$B" --prefix "$P" >"$T/install.log" 2>&1
check "cmake --install into a temporary prefix" [ $? = 0 ]
check "exactly the binaries, the unit, the bus file and the desktop entry are installed" \
  same "$(cd "$P" && find . ! -type d | sed 's#^\./##' | sort)" "$EXPECTED"
for f in velmo velmo-tool velmo-tool-extra; do
  check "bin/$f is executable" [ -x "$P/bin/$f" ]
done
check "the unit starts the installed binary" has_line "$P/$UNIT" "ExecStart=$P/bin/velmo"
for l in Type=dbus BusName=zq.orvane.velmo Restart=on-failure WantedBy=default.target; do
  check "the unit has $l" has_line "$P/$UNIT" "$l"
done
check "the unit gives up after repeated failures" grep -qE '^StartLimitBurst=[1-9]' "$P/$UNIT"
check "the bus file names zq.orvane.velmo" has_line "$P/$BUSFILE" "Name=zq.orvane.velmo"
check "the bus file starts the unit under systemd" has_line "$P/$BUSFILE" "SystemdService=velmo.service"
check "the bus file runs the installed binary elsewhere" has_line "$P/$BUSFILE" "Exec=$P/bin/velmo"
for l in Name=VELMO NoDisplay=true; do
  check "the desktop entry has $l" has_line "$P/$DESKTOP" "$l"
done
check "the desktop entry has an icon name" grep -qE '^Icon=[a-z]' "$P/$DESKTOP"
# A command velmo-tool hands over fails on a missing file, but in the
# command itself, not in finding it.
"$P/bin/velmo-tool" tags "$T/missing.flac" >/dev/null 2>"$T/tool.err"
check "the installed velmo-tool reaches velmo-tool-extra" \
  eval '! grep -q "velmo-tool-extra:.*No such file" "$T/tool.err" && [ -s "$T/tool.err" ]'

# --- 2. the files as systemd and the desktop read them
check "systemd-analyze --user verify passes the unit without a remark" quiet_verify "$P/$UNIT"
if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate passes the desktop entry" desktop-file-validate "$P/$DESKTOP"
else
  echo "skip desktop-file-validate: not installed (package desktop-file-utils)"
fi

# --- 3. activation on a private bus through the installed service folder
env_lines=$(bash "$SRC/scripts/services.sh" start) || { echo "FAIL services did not start"; exit 1; }
eval "$env_lines"
svc=$VELMO_SVC_DIR
export HOME="$T/home" XDG_CONFIG_HOME="$T/home/cfg" XDG_DATA_HOME="$T/home/data" XDG_CACHE_HOME="$T/home/cache"
mkdir -p "$XDG_CONFIG_HOME/zq.orvane/velmo"
echo '{"httpEnabled":false,"noAutoplay":true}' >"$XDG_CONFIG_HOME/zq.orvane/velmo/settings.json"
cat >"$T/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$T/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$P/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
# Started daemons inherit this environment: the bus, the sound server, the
# temporary home. Their output goes to the bus's log.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile >"$T/bus.log" 2>&1 &
pids+=($!)
on_bus=1
bus() { dbus-send --bus="$DBUS_SESSION_BUS_ADDRESS" --print-reply --reply-timeout="$1" "${@:2}" 2>&1; }
ask_bus() { bus 5000 --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$1" "${@:2}"; }
call() { bus 60000 --dest=zq.orvane.velmo /zq/orvane/velmo "zq.orvane.velmo.$1"; }
owned() { ask_bus NameHasOwner string:zq.orvane.velmo | grep -q "boolean true"; }
owner_pid() { ask_bus GetConnectionUnixProcessID string:zq.orvane.velmo | sed -n 's/^ *uint32 //p'; }
check "the private bus is up" wait_for 20 eval 'ask_bus GetId >/dev/null'
check "the bus lists zq.orvane.velmo as activatable" \
  eval 'ask_bus ListActivatableNames | grep -q "\"zq.orvane.velmo\""'

# activate ROUND: a call with no daemon running starts the installed one.
activate() {
  local r=$1 out pid=""
  check "round $r: no daemon owns the name before the call" eval '! owned'
  out=$(call IsReady)
  check "round $r: IsReady started the daemon and it answered true" grep -q "boolean true" <<<"$out" ||
    echo "$out"
  pid=$(owner_pid)
  if [ -z "$pid" ]; then
    check "round $r: the name has an owner process" false
    return
  fi
  pids+=("$pid")
  check "round $r: the owner is the installed binary" same "$(readlink "/proc/$pid/exe")" "$P/bin/velmo"
  out=$(call Shutdown)
  check "round $r: Shutdown answered" grep -q "^method return" <<<"$out" || echo "$out"
  check "round $r: the daemon ended after Shutdown" wait_for 20 eval "! kill -0 $pid 2>/dev/null"
  check "round $r: the name was released" wait_for 20 eval '! owned'
}
activate 1
activate 2
check "each started daemon printed its banner and \"shutting down\"" \
  eval '[ "$(grep -cx Velmo "$T/bus.log")" = 2 ] && [ "$(grep -cx "shutting down" "$T/bus.log")" = 2 ]'

# --- 4. the Debian package
(cd "$B" && rm -f velmo_*.deb && cpack -G DEB) >"$T/cpack.log" 2>&1
check "cpack -G DEB built a package" eval 'ls "$B"/velmo_*.deb >/dev/null 2>&1'
DEB=$(ls "$B"/velmo_*.deb 2>/dev/null | head -1)
if [ -n "$DEB" ]; then
  depends=$(dpkg-deb -f "$DEB" Depends)
  echo "     Depends: $depends"
  for lib in libc6 libpulse0 libsystemd0 libsqlite3-0 libstdc++6; do
    check "the package depends on $lib" has_line <(tr ',' '\n' <<<"$depends" | awk '{ print $1 }') "$lib"
  done
  check "the package holds the same files under /usr" \
    same "$(dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $NF }' | sed 's#^\./usr/##' | sort)" "$EXPECTED"
  dpkg-deb -x "$DEB" "$T/deb"
  check "the packaged unit starts /usr/bin/velmo" has_line "$T/deb/usr/$UNIT" "ExecStart=/usr/bin/velmo"
  check "the packaged bus file runs /usr/bin/velmo" has_line "$T/deb/usr/$BUSFILE" "Exec=/usr/bin/velmo"

  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then SUDO="sudo -n"; else SUDO=none; fi
  fi
  if [ "$SUDO" = none ]; then
    SUDO=""
    echo "skip dpkg -i: not root and no password-less sudo (the package itself was checked above)"
  elif dpkg-query -W -f='${Status}' velmo 2>/dev/null | grep -q "install ok installed"; then
    echo "skip dpkg -i: a velmo package is installed already and is left as it is"
  else
    # While it is installed, any session bus on the machine could start it:
    # it is removed again as soon as it has been checked.
    $SUDO dpkg -i "$DEB" >"$T/dpkg.log" 2>&1
    st=$?
    deb_installed=1
    check "dpkg -i installed the package" [ $st = 0 ]
    check "velmo on PATH is /usr/bin/velmo" same "$(command -v velmo)" /usr/bin/velmo
    velmo -h >"$T/h.out" 2>&1
    st=$?
    check "velmo -h exits 0" [ $st = 0 ]
    check "velmo -h prints the usage" grep -q -- "-http" "$T/h.out"
    check "systemd-analyze --user verify finds velmo.service by name and passes it" quiet_verify velmo.service
    $SUDO dpkg -r velmo >"$T/dpkg-r.log" 2>&1
    st=$?
    check "dpkg -r removed the package" [ $st = 0 ]
    [ $st = 0 ] && deb_installed=0
  fi
fi

if [ "$fails" -gt 0 ]; then
  for f in install.log bus.log cpack.log dpkg.log; do
    [ -f "$T/$f" ] && { echo "--- $f"; tail -30 "$T/$f"; }
  done
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
