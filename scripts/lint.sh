#!/usr/bin/env bash
# The project's habits as checks: every source formatted as .clang-format
# says, and clang-tidy's checks of .clang-tidy clean over the Linux build's
# sources (build-linux/compile_commands.json, made by scripts/build.sh) and
# the project's headers they include (.clang-tidy's HeaderFilterRegex).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"
# The win32_*.cpp files are compiled only by the Windows build.
# clang-tidy's own status only repeats what its output says.
{ git ls-files 'src/*.cpp' | grep -v 'src/platform/win32_' |
    xargs -P "$(nproc)" -n 1 clang-tidy -p build-linux --quiet 2>&1 || true; } |
  { grep -E "(warning|error):" || true; } >build-linux/clang-tidy.log
if [ -s build-linux/clang-tidy.log ]; then
  cat build-linux/clang-tidy.log >&2
  echo "lint: clang-tidy found the problems above" >&2
  exit 1
fi
echo "lint: formatting and clang-tidy clean"
