#!/usr/bin/env bash
# Builds both targets and runs every test: the Linux build natively, the
# Windows build under Wine. Installs what is missing first (as root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
start=$SECONDS
bash scripts/setup.sh
bash scripts/build.sh windows
bash scripts/build.sh linux
# One persistent wineserver for every Windows run of the tests. Debian's
# wrapper starts each with -p0, so every run would otherwise start a server of
# its own, and a run that connects while the previous server is shutting down
# gets "recvmsg: Connection reset by peer". The prefix is set up first, and
# the short-lived server of that run has ended before the lasting one starts.
export WINEPREFIX="$here/build-windows/wineprefix"
bash scripts/wine-run.sh cmd /c exit 0
/usr/lib/wine/wineserver64 -w
/usr/lib/wine/wineserver64 -p
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT
echo "== Windows build, under Wine"
ctest --test-dir build-windows/veltra --output-on-failure -j2
echo "== Linux build (and the end-to-end table against the .exe under Wine)"
ctest --test-dir build-linux --output-on-failure -j2
echo "== Packages: the Windows .zip and the Linux .deb"
bash scripts/check-packages.sh
echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh sanitize
ctest --test-dir build-sanitize --output-on-failure -j2
echo "== Fuzzing (libFuzzer, 20 s a target)"
bash scripts/fuzz.sh
echo "test-all: passed in $((SECONDS - start)) s"
