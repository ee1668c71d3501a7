#!/usr/bin/env bash
# The daemon as it is installed and packaged:
#   1. `cmake --install` into a temporary prefix gives exactly the binaries,
#      the user unit, the bus activation file, the desktop entry, the manual
#      pages, the copyright file and the changelog, each naming the binary
#      of that prefix; the helper velmo-tool-extra is in a private folder and
#      the installed velmo-tool still finds the commands it hands over; the
#      binaries carry the distribution's hardening;
#   2. the unit passes `systemd-analyze --user verify` without a single
#      remark and `systemd-analyze security` rates its sandbox below 5, the
#      desktop entry passes desktop-file-validate, the manual pages render
#      without a warning; where a user manager can be had, the daemon runs
#      under that sandbox and still plays (sandbox_play.sh);
#   3. on a private bus that lists the installed service folder, IsReady
#      with no daemon running starts the installed binary, which answers
#      true; after Shutdown the next call starts a fresh one;
#   4. `cpack -G DEB` builds a package whose dependencies come from the
#      binaries and whose files name /usr/bin/velmo, and lintian finds
#      nothing wrong with it; with root rights: cpack refuses to build a
#      package without dpkg-shlibdeps, cpack as a normal user still works
#      after an install as root from the same build folder, and the package
#      is installed with dpkg -i, `velmo -h` runs from PATH, the unit is
#      found by name on the user unit path, and it is removed again.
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
lib/systemd/user/velmo.service
libexec/velmo/velmo-tool-extra
share/applications/daverov-velmo.desktop
share/dbus-1/services/zq.orvane.velmo.service
share/doc/velmo/changelog.Debian.gz
share/doc/velmo/copyright
share/man/man1/velmo-tool.1.gz
share/man/man1/velmo.1.gz"
BINARIES="bin/velmo bin/velmo-tool libexec/velmo/velmo-tool-extra"
UNIT=lib/systemd/user/velmo.service
BUSFILE=share/dbus-1/services/zq.orvane.velmo.service
DESKTOP=share/applications/daverov-velmo.desktop

# --- 1. the installed files
cmake --install "$B" --prefix "$P" >"$T/install.log" 2>&1
check "cmake --install into a temporary prefix" [ $? = 0 ]
check "exactly the binaries, the service files and the documentation are installed" \
  same "$(cd "$P" && find . ! -type d | sed 's#^\./##' | sort)" "$EXPECTED"
for f in $BINARIES; do
  check "$f is executable" [ -x "$P/$f" ]
done
# The distribution's hardening, as its own build flags give it: stack
# protector and fortified libc calls in the code, read-only relocations
# bound at start (full RELRO), position-independent.
hardened() {  # hardened FILE: prints what it lacks
  local f=$1 dyn hdr syms miss=""
  hdr=$(readelf -hlW "$f") dyn=$(readelf -dW "$f") syms=$(readelf --dyn-syms -W "$f")
  grep -q 'Type: *DYN' <<<"$hdr" || miss="$miss PIE"
  grep -q GNU_RELRO <<<"$hdr" || miss="$miss RELRO"
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dyn" || miss="$miss BIND_NOW"
  grep -q '__stack_chk_fail' <<<"$syms" || miss="$miss stack-protector"
  grep -qE '__[a-z_]+_chk(@|$| )' <<<"$syms" || miss="$miss fortify"
  [ -z "$miss" ] || { echo "$f lacks:$miss"; return 1; }
}
for f in $BINARIES; do
  check "$f is hardened (PIE, full RELRO, stack protector, fortify)" hardened "$P/$f"
done
check "the helper is not a command on PATH" [ ! -e "$P/bin/velmo-tool-extra" ]
for f in velmo velmo-tool; do
  check "man $f renders without a warning" \
    eval 'out=$(LC_ALL=C.UTF-8 MANROFFSEQ="" MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$P/share/man/man1/$f.1.gz" 2>&1 >/dev/null) && [ -z "$out" ] || { echo "$out"; false; }'
  check "man $f names its command" eval 'lexgrog "$P/share/man/man1/$f.1.gz" | grep -qF "\"$f - "'
done
# gzip -n: no name or time in the header, so that rebuilding gives the
# same bytes (the header's time field is bytes 4..7).
for f in share/doc/velmo/changelog.Debian.gz share/man/man1/velmo.1.gz share/man/man1/velmo-tool.1.gz; do
  check "$f carries no time stamp" same "$(od -An -tx1 -j4 -N4 "$P/$f" | tr -d ' ')" 00000000
done
check "the copyright file is machine-readable and names the licence" \
  eval 'head -1 "$P/share/doc/velmo/copyright" | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" &&
    grep -qx "License: Expat" "$P/share/doc/velmo/copyright"'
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
# The sandbox as systemd rates it: "Overall exposure level for velmo.service: 2.1 OK".
security=$(XDG_RUNTIME_DIR="$T/run" systemd-analyze security --offline=true --user "$P/$UNIT" 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for velmo\.service: \([0-9.]*\).*/\1/p' <<<"$security")
check "systemd-analyze security rates the unit's exposure below 5 (${exposure:-no rating})" \
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 < 5) }' || echo "$security" | tail -40
# The system-call filter keeps what real-time scheduling needs: the daemon
# sets its thread's policy itself, or limits its real-time budget before
# RealtimeKit grants it.
syscalls_of() {  # syscalls_of SET...: the calls in the named sets, nested sets expanded
  local g l
  for g in "$@"; do
    case $g in
      @*) while read -r l _; do
            case $l in "" | "#"* | "$g") ;; @*) syscalls_of "$l" ;; *) echo "$l" ;; esac
          done < <(systemd-analyze syscall-filter "$g" 2>/dev/null) ;;
      *) echo "$g" ;;
    esac
  done
}
allowed_by_unit() {  # allowed_by_unit SYSCALL: in every allow list, in no deny list
  local call=$1 set calls
  while IFS= read -r set; do
    set=${set#SystemCallFilter=}
    # shellcheck disable=SC2086
    calls=$(syscalls_of ${set#\~})
    if [ "${set#\~}" != "$set" ]; then
      grep -qx "$call" <<<"$calls" && { echo "$call is denied by $set"; return 1; }
    else
      grep -qx "$call" <<<"$calls" || { echo "$call is not in $set"; return 1; }
    fi
  done < <(grep '^SystemCallFilter=' "$P/$UNIT")
  return 0
}
for call in sched_setscheduler sched_setattr setrlimit; do
  check "the unit's system-call filter lets $call through" allowed_by_unit "$call"
done

# The daemon under that sandbox, where a user manager can be had: this
# user's own, or (as root on a machine not booted with systemd) a private
# one for an unprivileged user in a mount namespace of its own.
sandbox_mode=""
user_runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
case "$(XDG_RUNTIME_DIR="$user_runtime" systemctl --user is-system-running 2>/dev/null)" in
  running | degraded | starting) sandbox_mode=--current ;;
esac
if [ -n "$sandbox_mode" ]; then
  :
elif [ "$(id -u)" = 0 ] && [ ! -d /run/systemd/system ] && [ -x /lib/systemd/systemd ] &&
  command -v unshare >/dev/null && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  sandbox_mode=--private
fi
if [ -z "$sandbox_mode" ]; then
  echo "skip the daemon under its sandbox: no user manager here, and none can be started (needs root on a machine not booted with systemd)"
elif ! command -v sox >/dev/null; then
  echo "skip the daemon under its sandbox: sox is not installed"
else
  chmod 755 "$T" "$P"  # the unprivileged user reads the installed files
  if [ "$sandbox_mode" = --private ]; then
    unshare --mount --propagation private bash "$SRC/tests/install/sandbox_play.sh" --private "$P" "$SRC"
  else
    XDG_RUNTIME_DIR="$user_runtime" bash "$SRC/tests/install/sandbox_play.sh" --current "$P" "$SRC"
  fi
  st=$?
  if [ $st = 125 ]; then
    echo "skip the daemon under its sandbox: the user manager could not be set up (above)"
  elif [ $st != 0 ]; then
    fails=$((fails + st))
  fi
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
  check "the package recommends pactl and RealtimeKit" \
    eval 'dpkg-deb -f "$DEB" Recommends | tr "," "\n" | grep -qx " *pulseaudio-utils" &&
      dpkg-deb -f "$DEB" Recommends | tr "," "\n" | grep -qx " *rtkit"'
  check "the changelog's latest entry is the package's version" \
    same "$(zcat "$T/deb/usr/share/doc/velmo/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version 2>&1)" \
    "$(dpkg-deb -f "$DEB" Version)"
  check "the maintainer has a deliverable address" \
    eval 'dpkg-deb -f "$DEB" Maintainer | grep -qE "^[^<>]+ <[^@<>]+@[a-z0-9-]+(\.[a-z0-9-]+)+>$" &&
      ! dpkg-deb -f "$DEB" Maintainer | grep -qiE "@(localhost|.*\.localdomain|example\.(com|org|net))>"'
  if command -v lintian >/dev/null; then
    # One warning stands: the first changelog entry closes no Debian bug.
    # That is lintian's reminder to file an intent-to-package bug for an
    # upload to Debian; a package built from this tree is no such upload.
    lintian --tag-display-limit 0 "$DEB" >"$T/lintian.log" 2>&1
    check "lintian reports no error and no unexplained warning" \
      eval '! grep -E "^(E|W): " "$T/lintian.log" | grep -vE "^W: velmo: initial-upload-closes-no-bugs " | grep .'
  else
    echo "skip lintian: not installed (package lintian)"
  fi

  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then SUDO="sudo -n"; else SUDO=none; fi
  fi
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v setpriv >/dev/null; then
    # Without dpkg-shlibdeps (hidden here in a mount namespace of its own)
    # cpack must stop with the reason, not build a package with no Depends.
    unshare --mount --propagation private sh -c \
      'mount --bind /dev/null "$(command -v dpkg-shlibdeps)" && cd "$1" && cpack -G DEB -B "$2"' \
      sh "$B" "$T/nodeps" >"$T/nodeps.log" 2>&1
    st=$?
    check "without dpkg-shlibdeps cpack fails" [ $st != 0 ]
    check "and says dpkg-shlibdeps is missing" grep -q "dpkg-shlibdeps not found" "$T/nodeps.log"
    check "and builds no package" eval '! ls "$T"/nodeps/*.deb >/dev/null 2>&1'

    # `sudo cmake --install` from a user's build folder, then cpack as that
    # user: the install must leave nothing in the build folder the user
    # cannot overwrite. A copy of the build folder, owned by an unprivileged
    # user, stands in for it at the same path (in a mount namespace of its
    # own, so the CMake files' absolute paths still hold).
    U=$(mktemp -d /tmp/velmo-inst-user.XXXXXX)
    chmod 755 "$U"
    mkdir "$U/build"
    tar -C "$B" --exclude='*.o' --exclude='./_CPack_Packages' --exclude='./velmo_*.deb' \
      --exclude='./install_manifest*.txt' -cf - . | tar -C "$U/build" -xf -
    chown -R nobody:nogroup "$U/build"
    unshare --mount --propagation private sh -c '
      mount --bind "$2/build" "$1" || exit 1
      cmake --install "$1" --prefix "$2/root-prefix" >"$2/root-install.log" 2>&1 || { echo "install as root failed"; exit 1; }
      cd "$1" && setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent cpack -G DEB' \
      sh "$B" "$U" >"$T/user-cpack.log" 2>&1
    st=$?
    check "after an install as root, cpack as the build folder's owner builds the package" \
      eval '[ $st = 0 ] && ls "$U"/build/velmo_*.deb >/dev/null 2>&1' || cat "$T/user-cpack.log"
    # Only CMake's own record of that install is root's.
    check "the install as root left no other file of root's in the build folder" \
      eval 'out=$(find "$U/build" -user root ! -path "$U/build/install_manifest.txt"); [ -z "$out" ] || { echo "$out"; false; }'
    rm -rf "$U"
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
  for f in install.log bus.log cpack.log lintian.log nodeps.log user-cpack.log dpkg.log; do
    [ -f "$T/$f" ] && { echo "--- $f"; tail -30 "$T/$f"; }
  done
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
