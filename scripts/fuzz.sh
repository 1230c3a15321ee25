#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time from its seed corpus in fuzz/corpus/. What a run finds is
# copied to a scratch corpus under build-fuzz/, so the repository stays clean.
# Fails on the first finding; the input that did it is left in
# build-fuzz/findings/<target>/.
# Usage: scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${1:-20}
targets=(packet_fuzz grammar_fuzz cmdline_fuzz)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_FUZZ=ON -DVELTRA_WERROR=ON \
  >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings"
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "== $target, ${seconds} s"
  if ! build-fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=4096 \
      -timeout=10 -artifact_prefix="$findings"/ -print_final_stats=1 \
      "$corpus" 2>build-fuzz/"$target".log; then
    tail -n 40 build-fuzz/"$target".log >&2
    echo "fuzz: $target found a fault; input in $findings/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' build-fuzz/"$target".log
done
echo "fuzz: no findings"
