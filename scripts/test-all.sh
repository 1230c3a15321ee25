#!/usr/bin/env bash
# Builds both targets and runs every test: the Linux build natively, the
# Windows build under Wine; builds and checks the packages, and holds the
# manuals to the sources. Installs what is missing first (as root).
#
# Usage: scripts/test-all.sh [STAGE...]
# Without a stage, every stage in this order (what CI runs):
#   setup     scripts/setup.sh: the Debian packages the rest needs
#   build     the Windows and the Linux build (scripts/build.sh)
#   lint      formatting and clang-tidy (scripts/lint.sh)
#   wine      the Windows build's tests, under Wine
#   linux     the Linux build's tests: unit tests, the end-to-end tables
#             against both programs (the .exe under Wine), the comparison
#   metrics   the node exporter scrapes the metrics that runs wrote
#   fault     the fault-injection sweep
#   packages  the .zip, the MSI and the .deb, built and checked
#   docs      the man pages against the console texts, the README's sample
#             run
#   sanitize  the Linux build with AddressSanitizer and UBSan, and its tests
#             but the slow ones
#   threads   the read-ahead threads under ThreadSanitizer
#   fuzz      the libFuzzer targets, 20 s each
# and for a developer, not part of the full run:
#   e2e       the end-to-end tables and the comparison alone (part of linux)
# Named stages run in the order given; those that test a build (lint, wine,
# linux, e2e, metrics, fault, packages) rebuild both first, as the build stage does:
#   scripts/test-all.sh lint e2e
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
start=$SECONDS
all=(setup build lint wine linux metrics fault packages docs sanitize threads
  fuzz)
stages=("$@")
named=${stages[*]:+${stages[*]}: }
[ ${#stages[@]} -gt 0 ] || stages=("${all[@]}")
for stage in "${stages[@]}"; do
  if [[ " ${all[*]} e2e " != *" $stage "* ]]; then
    echo "test-all: no stage \"$stage\"; the stages: ${all[*]} e2e" >&2
    exit 2
  fi
done

stage_build() {
  bash scripts/build.sh windows
  bash scripts/build.sh linux
}
built=false
needs_build() {
  if ! $built; then
    stage_build
    built=true
  fi
}

# One lasting wineserver for every Windows run of the tests. Debian's wrapper
# starts each with -p0, so every run would otherwise start a server of its
# own, and a run that connects while the previous server is shutting down
# gets "recvmsg: Connection reset by peer". Once the prefix is set up and its
# first short-lived server has ended, the lasting one starts, and a first
# program under it starts Wine's own services (explorer, services, ...) with
# their output away from any test's pipes, which they would hold open.
wineserver() { WINEPREFIX="$here/build-windows/wineprefix" /usr/lib/wine/wineserver64 "$@"; }
wine_started=false
needs_wine() {
  if ! $wine_started; then
    bash scripts/wine-run.sh cmd /c exit 0
    wineserver -w
    wineserver -p
    trap 'wineserver -k 2>/dev/null || true' EXIT
    bash scripts/wine-run.sh cmd /c exit 0 </dev/null >/dev/null 2>&1
    wine_started=true
  fi
}

for stage in "${stages[@]}"; do
  case "$stage" in
    setup)
      bash scripts/setup.sh
      ;;
    build)
      stage_build
      built=true
      ;;
    lint)
      needs_build
      echo "== Formatting and clang-tidy"
      bash scripts/lint.sh
      ;;
    wine)
      needs_build
      needs_wine
      echo "== Windows build, under Wine"
      ctest --test-dir build-windows/veltra --output-on-failure -j2 --timeout 900
      ;;
    linux)
      needs_build
      needs_wine
      echo "== Linux build (and the end-to-end table against the .exe under Wine)"
      ctest --test-dir build-linux --output-on-failure -j2 --timeout 900 \
        --label-exclude fault
      ;;
    e2e)
      needs_build
      needs_wine
      echo "== The end-to-end tables and the comparison, both programs"
      ctest --test-dir build-linux --output-on-failure -j2 --timeout 900 \
        --tests-regex '^(e2e|compare)_'
      ;;
    metrics)
      needs_build
      echo "== Metrics: the node exporter scrapes what the runs wrote"
      bash scripts/check-metrics.sh build-linux/veltra-light
      ;;
    fault)
      needs_build
      echo "== Fault injection: every file-system call of a run failing once (Linux)"
      build-linux/tests/fault/fault_sweep --program build-linux/veltra-light \
        --inject build-linux/tests/fault/libveltra_inject.so
      ;;
    packages)
      needs_build
      echo "== Packages: the Windows .zip and MSI, the Linux .deb"
      bash scripts/check-packages.sh
      ;;
    docs)
      echo "== The man pages against the console texts"
      bash scripts/check-docs.sh
      echo "== The README's sample run"
      bash scripts/check-sample.sh
      ;;
    sanitize)
      echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
      bash scripts/build.sh sanitize
      # The slow cases (veltra-pack over 4 GiB) take too long unoptimised;
      # the codec's own tests of 4 GiB run here.
      ctest --test-dir build-sanitize --output-on-failure -j2 --label-exclude slow
      ;;
    threads)
      echo "== The read-ahead threads under ThreadSanitizer"
      bash scripts/build.sh threads
      build-threads/tests/ahead_tests
      build-threads/tests/codec_tests --gtest_filter='DecodeAlongside*'
      build-threads/tests/veltra_compare --program build-threads/veltra-light
      ;;
    fuzz)
      echo "== Fuzzing (libFuzzer, 20 s a target)"
      bash scripts/fuzz.sh
      ;;
  esac
done
echo "test-all: ${named}passed in $((SECONDS - start)) s"
