#!/usr/bin/env bash
# Builds both targets and runs every test: the Linux build natively, the
# Windows build under Wine; builds and checks the packages, and holds the
# manuals to the sources. Installs what is missing first (as root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
start=$SECONDS
bash scripts/setup.sh
bash scripts/build.sh windows
bash scripts/build.sh linux
echo "== Formatting and clang-tidy"
bash scripts/lint.sh
# One lasting wineserver for every Windows run of the tests. Debian's wrapper
# starts each with -p0, so every run would otherwise start a server of its
# own, and a run that connects while the previous server is shutting down
# gets "recvmsg: Connection reset by peer". Once the prefix is set up and its
# first short-lived server has ended, the lasting one starts, and a first
# program under it starts Wine's own services (explorer, services, ...) with
# their output away from any test's pipes, which they would hold open.
wineserver() { WINEPREFIX="$here/build-windows/wineprefix" /usr/lib/wine/wineserver64 "$@"; }
bash scripts/wine-run.sh cmd /c exit 0
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
bash scripts/wine-run.sh cmd /c exit 0 </dev/null >/dev/null 2>&1
echo "== Windows build, under Wine"
ctest --test-dir build-windows/veltra --output-on-failure -j2 --timeout 900
echo "== Linux build (and the end-to-end table against the .exe under Wine)"
ctest --test-dir build-linux --output-on-failure -j2 --timeout 900 \
  --label-exclude fault
echo "== Metrics: the node exporter scrapes what the runs wrote"
bash scripts/check-metrics.sh build-linux/veltra-light
echo "== Fault injection: every file-system call of a run failing once (Linux)"
build-linux/tests/fault/fault_sweep --program build-linux/veltra-light \
  --inject build-linux/tests/fault/libveltra_inject.so
echo "== Packages: the Windows .zip and MSI, the Linux .deb"
bash scripts/check-packages.sh
echo "== The README and the man pages against the console texts"
bash scripts/check-docs.sh
echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh sanitize
ctest --test-dir build-sanitize --output-on-failure -j2
echo "== The read-ahead threads under ThreadSanitizer"
bash scripts/build.sh threads
build-threads/tests/codec_tests --gtest_filter='ReadAhead*'
build-threads/tests/veltra_compare --program build-threads/veltra-light
echo "== Fuzzing (libFuzzer, 20 s a target)"
bash scripts/fuzz.sh
echo "test-all: passed in $((SECONDS - start)) s"
