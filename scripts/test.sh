#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the whole suite under
# AddressSanitizer+UBSan against real services (private D-Bus buses and a
# PulseAudio null sink started here), the concurrency tests again under
# ThreadSanitizer, the install and the package, the 32-bit ARM build with its
# unit tests under qemu-user, and the fuzz harnesses for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/deps.sh --test
# playwright-core for the browser tests; they drive Debian's chromium, so
# nothing may fetch a browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund

eval "$(bash scripts/services.sh start)"
trap 'bash scripts/services.sh stop "$VELMO_SVC_DIR"' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== build (AddressSanitizer+UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j2
echo "== tests (AddressSanitizer+UBSan)"
(cd build-asan && ctest --output-on-failure -j2 --timeout 300)

echo "== build (ThreadSanitizer, concurrency tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=thread >/dev/null
cmake --build build-tsan -j2 --target core_test service_test dbus_test control_test mpris_test gps_test output_test web_test queue_test scanner_test player_test mix_test mix_pulse_test velmo-tool
echo "== tests (ThreadSanitizer)"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -L 'core_test|service_test|dbus_test|control_test|mpris_test|gps_test|output_test|web_test|queue_test|scanner_test|player_test|mix_test' --timeout 300)

echo "== install and package"
# A plain optimised build: the package carries no sanitizer.
cmake -S . -B build-install -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF >/dev/null
cmake --build build-install -j2 --target velmo velmo-tool
bash tests/install/install_test.sh build-install
echo "== the web remote's memory bounds against hostile clients (optimised build)"
VELMO_BIN="$ROOT/build-install/src/velmo" VELMO_SRC="$ROOT" bash tests/integration/web_edge_hostile_test.sh

echo "== armhf: cross build, unit tests under qemu-user, package"
bash scripts/test-armhf.sh

if [ -x fuzz/run.sh ] || [ -f fuzz/run.sh ]; then
  echo "== fuzz (short)"
  bash fuzz/run.sh "${VELMO_FUZZ_SECONDS:-20}"
fi
echo "all tests passed"
