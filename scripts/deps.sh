#!/usr/bin/env bash
# Installs the Debian packages the build, the daemon and the tests need.
# Does nothing when they are all there already.
set -euo pipefail

BUILD_PKGS="cmake make g++ pkg-config libmpg123-dev libflac-dev libvorbis-dev libogg-dev libopus-dev
  libtag1-dev libsqlite3-dev libpulse-dev libsystemd-dev libboost1.81-dev nlohmann-json3-dev
  libcurl4-openssl-dev libpng-dev zlib1g-dev libfmt-dev libgtest-dev libbenchmark-dev libebur128-dev
  dpkg-dev"
RUN_PKGS="dbus-daemon dbus-bin pulseaudio pulseaudio-utils"
TEST_PKGS="python3 systemd ninja-build hyperfine sox libsox-fmt-all flac vorbis-tools opus-tools lame mpg123 ffmpeg mkvtoolnix clang libclang-rt-14-dev
  lintian file desktop-file-utils playerctl curl wrk sqlite3 qrencode zbar-tools
  jq xxd iproute2 procps util-linux"
# The browser tests drive Debian's chromium from Node: Debian's node and npm,
# unless an npm is there already.
TEST_PKGS="$TEST_PKGS chromium"
if ! command -v npm >/dev/null; then TEST_PKGS="$TEST_PKGS nodejs npm"; fi

want="$BUILD_PKGS $RUN_PKGS"
if [ "${1:-}" = "--test" ]; then want="$want $TEST_PKGS"; fi

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -z "$missing" ]; then exit 0; fi

echo "installing:$missing" >&2
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
