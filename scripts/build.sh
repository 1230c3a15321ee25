#!/usr/bin/env bash
# Builds the program. Usage: scripts/build.sh linux|windows|sanitize
#   linux     native build in build-linux/ (tests the .exe under Wine too when
#             build-windows/veltra/ holds one)
#   windows   mingw-w64 cross build in build-windows/veltra/, with GoogleTest
#             built from Debian's sources for it in build-windows/deps/
#   sanitize  native build with AddressSanitizer and UBSan in build-sanitize/
#   threads   native build with ThreadSanitizer in build-threads/
# Every one with warnings as errors (VELTRA_WERROR), as the test command
# wants them; a plain cmake build leaves them warnings.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
case "${1:-linux}" in
  linux)
    cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=Release -DVELTRA_WERROR=ON \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DVELTRA_WINDOWS_BUILD_DIR="$here/build-windows/veltra" >/dev/null
    cmake --build build-linux -j"$jobs"
    ;;
  sanitize)
    cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELTRA_SANITIZE=ON \
      -DVELTRA_WERROR=ON >/dev/null
    cmake --build build-sanitize -j"$jobs"
    ;;
  threads)
    cmake -S . -B build-threads -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELTRA_SANITIZE_THREADS=ON -DVELTRA_WERROR=ON >/dev/null
    cmake --build build-threads -j"$jobs" --target veltra-light codec_tests \
      ahead_tests veltra_compare
    ;;
  windows)
    toolchain="$here/cmake/mingw-w64-x86_64.cmake"
    deps="$here/build-windows/deps"
    if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
      cmake -S /usr/src/googletest -B build-windows/googletest \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=OFF >/dev/null
      cmake --build build-windows/googletest -j"$jobs" >/dev/null
      cmake --install build-windows/googletest >/dev/null
    fi
    cmake -S . -B build-windows/veltra -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DVELTRA_WERROR=ON \
      -DGTest_DIR="$deps/lib/cmake/GTest" >/dev/null
    cmake --build build-windows/veltra -j"$jobs"
    ;;
  *) echo "usage: $0 linux|windows|sanitize|threads" >&2; exit 2 ;;
esac
