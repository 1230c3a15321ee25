#!/usr/bin/env bash
# Builds the two packages (the Windows .zip and the Linux .deb) and checks
# them: the files they hold, and their veltra-light run on a sample inbox
# (the .exe under Wine, the .deb's binary from a temporary root).
# Needs build-linux/ and build-windows/veltra/ (scripts/build.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }

# A run over the sample inbox must decompress one file of every category.
check_run() {
  local name=$1 recv=$2 output=$3
  for f in xml/A123.xml xml/A124.xml images/imgs/photo01004017.jpg \
           attachments/attach/note004017.txt \
           fileattachments/attach/582\$\$781-12-report004017.pdf; do
    [ -s "$recv/$f" ] || fail "$name: $f missing after the run"
  done
  grep -q "Fileattachments decompressed." "$output" || fail "$name: incomplete output"
  if grep -q "^Error\|^E[A-Z][a-zA-Z]*:" "$output"; then
    fail "$name: error lines in the output"
  fi
}

echo "== Windows .zip"
(cd build-windows/veltra && cpack -G ZIP >/dev/null)
zip=$(ls build-windows/veltra/packages/veltra-light-*-windows-x64.zip)
listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$listing" = "README.md veltra-light.exe veltra-pack.exe " ] \
  || fail "unexpected .zip contents: $listing"
unzip -q "$zip" -d "$work/zip"
bash scripts/make-sample-inbox.sh "$work/zip-inbox" build-linux/veltra-pack
scripts/wine-run.sh "$work/zip/veltra-light.exe" all "Z:$work/zip-inbox" \
  "Z:$work/zip-recv/" >"$work/zip.out"
check_run ".zip" "$work/zip-recv" "$work/zip.out"
echo "$(basename "$zip"): ok"

echo "== Linux .deb"
(cd build-linux && cpack -G DEB >/dev/null)
deb=$(ls build-linux/packages/veltra-light_*.deb)
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/veltra-light usr/bin/veltra-pack usr/share/doc/veltra-light/README.md \
         lib/systemd/system/veltra-light.service lib/systemd/system/veltra-light.timer \
         etc/default/veltra-light; do
  [ -e "$work/root/$f" ] || fail ".deb lacks $f"
done
bash scripts/make-sample-inbox.sh "$work/deb-inbox" "$work/root/usr/bin/veltra-pack"
"$work/root/usr/bin/veltra-light" all "$work/deb-inbox" "$work/deb-recv/" >"$work/deb.out"
check_run ".deb" "$work/deb-recv" "$work/deb.out"
echo "$(basename "$deb"): ok"
