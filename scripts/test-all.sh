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
echo "== Windows build, under Wine"
ctest --test-dir build-windows/veltra --output-on-failure -j2
echo "== Linux build (and the end-to-end table against the .exe under Wine)"
ctest --test-dir build-linux --output-on-failure -j2
echo "== Packages: the Windows .zip and MSI, the Linux .deb"
bash scripts/check-packages.sh
echo "== The README and the man pages against the console texts"
bash scripts/check-docs.sh
echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh sanitize
ctest --test-dir build-sanitize --output-on-failure -j2
echo "== Fuzzing (libFuzzer, 20 s a target)"
bash scripts/fuzz.sh
echo "test-all: passed in $((SECONDS - start)) s"
