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
echo "== Formatting and clang-tidy"
bash scripts/lint.sh
echo "== Windows build, under Wine"
ctest --test-dir build-windows/veltra --output-on-failure -j2
echo "== Linux build (and the end-to-end table against the .exe under Wine)"
ctest --test-dir build-linux --output-on-failure -j2 --label-exclude fault
echo "== Fault injection: every file-system call of a run failing once (Linux)"
build-linux/tests/fault/fault_sweep --program build-linux/veltra-light \
  --inject build-linux/tests/fault/libveltra_inject.so
echo "== Packages: the Windows .zip and the Linux .deb"
bash scripts/check-packages.sh
echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh sanitize
ctest --test-dir build-sanitize --output-on-failure -j2
echo "== Fuzzing (libFuzzer, 20 s a target)"
bash scripts/fuzz.sh
echo "test-all: passed in $((SECONDS - start)) s"
