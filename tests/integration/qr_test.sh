#!/usr/bin/env bash
# GET /qr.png from the real daemon: the code decodes (zbarimg) to the
# daemon's own address as GetLocalURL gives it over D-Bus, with the port the
# page was reached on; in a private network namespace, where the only
# address is the loopback one, it answers 503.
source "$(dirname "$0")/queue_lib.bash"
command -v zbarimg >/dev/null || { echo "FAIL zbarimg missing (scripts/deps.sh --test installs zbar-tools)"; exit 1; }
start_services
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P=$(free_port)
settings '{"httpEnabled":true,"httpPort":'"$P"',"scanLUFS":false,"scanSilence":false,"scanBPM":false,
 "enrichLyrics":false,"enrichMeta":false}'
U="http://127.0.0.1:$P"

local_url() { call GetLocalURL | sed -n 's/^ *string "\(.*\)"$/\1/p'; }
# fetch FILE [CURL ARGS...]: GET /qr.png into FILE, headers into FILE.head;
# prints "STATUS CONTENT-TYPE".
fetch() {
  local f=$1; shift
  curl -s -D "$f.head" -o "$f" -w '%{http_code} %{content_type}\n' "$@" "$U/qr.png"
}
decodes_to() { [ "$(zbarimg --raw -q -Sbinary "$1" 2>/dev/null)" = "$2" ]; }
# The image is square, 8 pixels per module, a version 1 to 8 symbol (21 to
# 49 modules) and a quiet zone of 4 modules on each side.
png_shape_ok() {
  python3 - "$1" <<'EOF'
import struct, sys
raw = open(sys.argv[1], "rb").read()
assert raw[:8] == b"\x89PNG\r\n\x1a\n" and raw[12:16] == b"IHDR"
w, h, depth, colour = struct.unpack(">IIBB", raw[16:26])
modules = w // 8 - 8
sys.exit(0 if w == h and w % 8 == 0 and depth == 8 and colour == 0 and modules in range(21, 50, 4) else 1)
EOF
}

start_daemon a
check "daemon answers" wait_ready
check "the web remote listens" wait_log "$T/a.err" "http: listening on :$P" 20
URL=$(local_url)
if [ -n "$URL" ]; then
  check "GetLocalURL names the setting's port" eval '[[ "$URL" == http://*:"$P" ]]'
  check "GET /qr.png answers a PNG" eval '[ "$(fetch "$T/qr.png")" = "200 image/png" ]'
  check "it forbids caching" grep -qix $'Cache-Control: no-cache\r' "$T/qr.png.head"
  check "an 8-bit grey image at scale 8 with its quiet zone" png_shape_ok "$T/qr.png"
  check "the code decodes to the daemon's own address" decodes_to "$T/qr.png" "$URL"
  # The port is the one the request reached (its Host header): the same
  # address behind a forwarded or -http port.
  check "another Host port shows in the code" eval \
    '[ "$(fetch "$T/qr2.png" -H "Host: velmo.local:9123")" = "200 image/png" ] && decodes_to "$T/qr2.png" "${URL%:*}:9123"'
  check "any method is served" eval '[ "$(fetch "$T/qr3.png" -X POST)" = "200 image/png" ]'
else
  # A machine without a network address of its own (a bare container).
  echo "note: this machine has no non-loopback IPv4 address; only the 503 answer is checked"
  check "without an address GET /qr.png answers 503" eval \
    '[ "$(fetch "$T/qr.txt")" = "503 text/plain; charset=utf-8" ] && [ "$(cat "$T/qr.txt")" = "no WiFi IP available" ]'
fi
stop_daemon >/dev/null

# A private network namespace holds nothing but its loopback interface. The
# daemon and its client both run inside it (the buses and the sound server
# are reached over socket files, which the namespace does not hide). As
# root a network namespace is enough; anyone else needs a user namespace
# mapping them to root in it.
ns=(unshare -n)
[ "$(id -u)" = 0 ] || ns=(unshare -rn)
if ! "${ns[@]}" true 2>"$T/unshare.err"; then
  echo "skip the namespace checks: ${ns[*]} refused ($(cat "$T/unshare.err")); the 503 answer is covered by the unit tests"
  finish "$T/a.err"
fi
"${ns[@]}" bash -c '
  ip link set lo up || exit 3
  "$1" >"$2/ns.out" 2>"$2/ns.err" &
  d=$!
  end=$((SECONDS + 30))
  until curl -s -o /dev/null "$3/status"; do
    if [ "$SECONDS" -ge "$end" ] || ! kill -0 "$d" 2>/dev/null; then kill "$d" 2>/dev/null; exit 4; fi
    sleep 0.1
  done
  curl -s -o "$2/ns.body" -w "%{http_code} %{content_type}\n" "$3/qr.png" >"$2/ns.answer"
  kill -TERM "$d"; wait "$d"
' qr-ns "$V" "$T" "$U" &
NSPID=$!; pids+=("$NSPID")
wait "$NSPID"; rc=$?
check "the daemon ran and answered in the namespace" test "$rc" = 0
check "without a non-loopback address GET /qr.png answers 503" eval '[ "$(cat "$T/ns.answer")" = "503 text/plain; charset=utf-8" ]'
check "saying why" eval '[ "$(cat "$T/ns.body")" = "no WiFi IP available" ]'
finish "$T/a.err" "$T/ns.err"
