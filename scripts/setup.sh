#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, as root
# through apt-get, and only what is missing.
# Usage: scripts/setup.sh [linux|all]   (linux: the native build alone)
set -euo pipefail
# dpkg-dev and file: the .deb's dependencies (dpkg-shlibdeps, as CPack runs it).
packages=(cmake make g++ zlib1g-dev libgtest-dev libbenchmark-dev dpkg-dev file
          clang-format clang-tidy)
if [ "${1:-all}" = all ]; then
  packages+=(googletest g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
             clang-14 libclang-rt-14-dev util-linux unzip
             # The package checks: lintian, systemd-analyze, strace, the
             # MSI's builder and the tool that adds the tables it cannot
             # write (msibuild, of msitools), what apt-listchanges shows of
             # the news.
             lintian systemd strace wixl msitools apt-listchanges
             # The metrics test scrapes the node exporter's textfile
             # collector over HTTP.
             prometheus-node-exporter curl)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" \
    || { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
fi
