#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix inside the build
# tree (VELTRA_WINEPREFIX, default: build-windows/wineprefix next to this
# script's repository). The prefix is initialised once, under a lock, so that
# parallel tests share it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${VELTRA_WINEPREFIX:-$here/build-windows/wineprefix}
export WINEDEBUG=-all
# Wine decodes Unix file names by the locale: UTF-8, as Linux names are.
export LC_ALL=C.UTF-8
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.veltra-ready" ]; then
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.veltra-ready" ]; then
    "$loader" wineboot -i >/dev/null 2>&1 || true
    "${loader%wine64}wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.veltra-ready"
  fi
  exec 9>&-
fi
exec "$loader" "$@"
