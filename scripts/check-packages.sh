#!/usr/bin/env bash
# Builds the three packages with the README's commands and checks them:
#   Windows .zip  its files, stripped programs, a run on a sample inbox
#   Windows MSI   installed under Wine in a prefix of its own (msiexec /i
#                 /qn), the install folder on the system PATH (veltra-pack.exe
#                 runs by its name), the installed programs' version
#                 resource, a run of the installed veltra-light.exe, a
#                 scheduled run through the installed wrapper with folders
#                 whose paths hold blanks and its dated start and end lines,
#                 a rebuild of the same version over it (one installed copy),
#                 a major upgrade to a higher version (one installed copy),
#                 the older version refused over it, removal by the product
#                 code listed under the name (msiexec /x {CODE}), which takes
#                 the folder off PATH
#   Linux .deb    lintian (no error), the units' exposure under
#                 systemd-analyze security, a run of its program, and its
#                 maintainer scripts through upgrade, run, the producers'
#                 rights on the inbox, removal and purge in a throwaway copy
#                 of the system (scripts/deb-lifecycle.sh; needs root and
#                 overlayfs); unattended upgrades from 1.0.0 and from 1.1.0
#                 as it shipped early and late (tests/packaging/) with the
#                 defaults file edited and not, the README's drop-ins,
#                 runs by hand and purge with an instance, each in a copy
#                 booted with systemd as PID 1 (scripts/deb-booted.sh,
#                 scripts/deb-upgrade.sh)
# Needs build-linux/ and build-windows/veltra/ (scripts/build.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-linux/CMakeCache.txt)
[ -n "$version" ] || fail "no project version in build-linux/CMakeCache.txt"
# A Windows path for a Linux one, as Wine sees it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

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
cpack --config build-windows/veltra/CPackConfig.cmake -G ZIP >/dev/null
zip=build-windows/veltra/packages/veltra-light-$version-windows-x64.zip
listing=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
[ "$listing" = "README.md docs/windows.md veltra-light-run.cmd veltra-light.exe veltra-pack.exe " ] \
  || fail "unexpected .zip contents: $listing"
unzip -q "$zip" -d "$work/zip"
for exe in veltra-light.exe veltra-pack.exe; do
  x86_64-w64-mingw32-nm "$work/zip/$exe" 2>&1 | grep -q "no symbols" \
    || fail ".zip: $exe is not stripped"
done
bash scripts/make-sample-inbox.sh "$work/zip-inbox" build-linux/veltra-pack
scripts/wine-run.sh "$work/zip/veltra-light.exe" all "Z:$work/zip-inbox" \
  "Z:$work/zip-recv/" >"$work/zip.out"
check_run ".zip" "$work/zip-recv" "$work/zip.out"
echo "$(basename "$zip"): ok, $(stat -c %s "$zip") bytes; veltra-light.exe $(stat -c %s "$work/zip/veltra-light.exe") bytes"

echo "== Windows MSI"
cmake --build build-windows/veltra --target msi >/dev/null
msi=build-windows/veltra/packages/veltra-light-$version-windows-x64.msi
# The same files as a rebuild of this version and as a higher version.
IFS=. read -r major minor patch <<<"$version"
next=$major.$minor.$((patch + 1))
build_msi() {
  cmake -DSTAGE=build-windows/veltra/msi-stage -DVERSION="$1" -DOUTPUT="$2" \
    -P cmake/build-msi.cmake >/dev/null
}
build_msi "$version" "$work/rebuilt.msi"
build_msi "$next" "$work/next.msi"
product_code() {
  msiinfo export "$1" Property | tr -d '\r' | awk '$1 == "ProductCode" { print $2 }'
}
[ "$(product_code "$msi")" != "$(product_code "$work/rebuilt.msi")" ] \
  || fail "a rebuild of the MSI kept its ProductCode"

export VELTRA_WINEPREFIX=$here/build-windows/wineprefix-msi
msi_server() { WINEPREFIX=$VELTRA_WINEPREFIX /usr/lib/wine/wineserver64 "$@"; }
# A server of an earlier check that still runs on the prefix (each server
# started by Wine's loader lingers while Wine's services end) must be gone
# before the prefix is: else it saves its registry into the new prefix, or
# serves it (a new folder can get the old one's inode, by which Wine finds
# its server).
msi_server -k 2>/dev/null || true
msi_server -w 2>/dev/null || true
rm -rf "$VELTRA_WINEPREFIX"
wine() { scripts/wine-run.sh "$@"; }
# One lasting server for the whole part once the prefix is made, as for the
# tests' prefix (scripts/test-all.sh): every step runs under it, none starts
# while the server of the step before is still ending. It ends with the part.
wine cmd /c exit 0
msi_server -w
msi_server -p
trap 'msi_server -k 2>/dev/null || true; rm -rf "$work"' EXIT
installed="$VELTRA_WINEPREFIX/drive_c/Program Files/Veltra light"
# The products that the system lists as installed under the name "Veltra
# light", as "PRODUCTCODE name version": the Uninstall keys are named by the
# product code.
installed_products() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s \
    | tr -d '\r' | awk '/^HKEY_/ { n = split($0, key, "\\"); code = key[n]; name = "" }
                        $1 == "DisplayName" { $1 = $2 = ""; name = substr($0, 3) }
                        $1 == "DisplayVersion" && name == "Veltra light" { print code, name, $3 }'
}
# How often the install folder is on the system PATH.
on_path() {
  wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
    | tr -d '\r' | awk '$1 == "PATH" { $1 = $2 = ""; print substr($0, 3) }' \
    | tr ';' '\n' | grep -cixF 'C:\Program Files\Veltra light\' || true
}
# msiexec, with its log kept and shown when it fails.
msiexec() {
  local log=$work/msiexec-$((++msiexec_runs)).log status=0
  wine msiexec "$@" /qn /l*v "$(windows_path "$log")" || status=$?
  if [ "$status" -ne 0 ] && [ -s "$log" ]; then
    echo "msiexec $* ended with $status; the end of its log:" >&2
    tr -d '\r' <"$log" | tail -n 20 >&2
  fi
  return "$status"
}
msiexec_runs=0
msiexec /i "$(windows_path "$here/$msi")" || fail "msiexec /i failed"
listing=$(cd "$installed" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
[ "$listing" = "README.md docs/windows.md veltra-light-run.cmd veltra-light.exe veltra-pack.exe " ] \
  || fail "unexpected installed files: $listing"
[ "$(installed_products)" = "$(product_code "$msi") Veltra light $version" ] \
  || fail "installed: $(installed_products)"
[ "$(on_path)" = 1 ] || fail "the install folder is $(on_path) times on the system PATH"
by_name=$(wine cmd /c veltra-pack.exe --version | tr -d '\r')
[[ "$by_name" == "veltra-pack $version "* ]] \
  || fail "veltra-pack.exe does not run by its name: $by_name"
wine build-windows/veltra/tests/version-info.exe "$version" \
  'C:\Program Files\Veltra light\veltra-light.exe' \
  'C:\Program Files\Veltra light\veltra-pack.exe' >/dev/null \
  || fail "the installed programs lack their version resource"
bash scripts/make-sample-inbox.sh "$work/msi-inbox" build-linux/veltra-pack
wine 'C:\Program Files\Veltra light\veltra-light.exe' all \
  "$(windows_path "$work/msi-inbox")" "$(windows_path "$work/msi-recv/")" >"$work/msi.out"
check_run "MSI" "$work/msi-recv" "$work/msi.out"

# The task of docs/windows.md: the wrapper with a site file, both modes, and
# blanks in every path. The task's command line is run as Task Scheduler
# runs it: cmd /c with the whole line in a second pair of quotes.
site="$work/Veltra data"
bash scripts/make-sample-inbox.sh "$site/inbox" build-linux/veltra-pack
mkdir -p "$site/log"
printf '%s\r\n' \
  "set \"VELTRA_LOG=$(windows_path "$site/log/veltra-light.log")\"" \
  'set "VELTRA_MODE=all df"' \
  "set \"VELTRA_INBOX=$(windows_path "$site/inbox")\"" \
  "set \"VELTRA_RECEIVE=$(windows_path "$site/recv/")\"" \
  "set \"VELTRA_TARGET_ROOT=$(windows_path "$site/deliver")\"" \
  'set "VELTRA_TARGET_FOLDER=docs"' \
  "set \"VELTRA_RUN_RECORD=$(windows_path "$site/state/veltra-light.json")\"" \
  "set \"VELTRA_METRICS=$(windows_path "$site/state/veltra-light.prom")\"" \
  >"$site/veltra-light-site.cmd"
mkdir -p "$site/state"
printf '%s\r\n' \
  "cmd /c \"\"C:\\Program Files\\Veltra light\\veltra-light-run.cmd\" \"$(windows_path "$site/veltra-light-site.cmd")\"\"" \
  'exit /b %ERRORLEVEL%' >"$site/task.cmd"
wine cmd /c "$(windows_path "$site/task.cmd")" >/dev/null || fail "the task's run failed"
log="$site/log/veltra-light.log"
# A start and an end line per run, dated in ISO 8601 whatever the locale.
stamp='^==== [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} veltra-light'
for mode in all df; do
  [ "$(grep -cE "$stamp $mode \"" "$log")" = 1 ] \
    && [ "$(grep -cE "$stamp $mode ended with exit status 0"$'\r$' "$log")" = 1 ] \
    || fail "the log lacks the dated start and end lines of the $mode run: $(cat "$log")"
done
check_run "the scheduled task" "$site/recv" "$log"
[ -s "$site/deliver/781/12/docs/report.pdf" ] \
  && [ -e "$site/inbox/fileattachments/success/582\$\$781-12-report\$-\$pdf004017.pkt" ] \
  || fail "the task's df run did not deliver"

# A rebuild of the same version replaces the installed copy: one entry.
msiexec /i "$(windows_path "$work/rebuilt.msi")" || fail "the rebuild did not install"
[ "$(installed_products)" = "$(product_code "$work/rebuilt.msi") Veltra light $version" ] \
  || fail "after the rebuild, installed: $(installed_products)"
[ "$(on_path)" = 1 ] || fail "after the rebuild, the install folder is $(on_path) times on PATH"
msiexec /i "$(windows_path "$work/next.msi")" || fail "the upgrade failed"
[ "$(installed_products)" = "$(product_code "$work/next.msi") Veltra light $next" ] \
  || fail "after the upgrade, installed: $(installed_products)"
[ -x "$installed/veltra-light.exe" ] || fail "the upgrade lost the program"
if msiexec /i "$(windows_path "$here/$msi")" 2>/dev/null; then
  fail "the older MSI was installed over the newer one"
fi
[ "$(installed_products)" = "$(product_code "$work/next.msi") Veltra light $next" ] \
  || fail "after the refused downgrade, installed: $(installed_products)"
# Removal by the product code that the system lists under the name.
code=$(installed_products | awk '{ print $1 }')
msiexec /x "$code" || fail "msiexec /x $code failed"
[ -z "$(installed_products)" ] || fail "still installed: $(installed_products)"
[ ! -e "$installed" ] || fail "removal left $installed"
[ "$(on_path)" = 0 ] || fail "removal left the install folder on the system PATH"
msi_server -k || true
msi_server -w
trap 'rm -rf "$work"' EXIT
unset VELTRA_WINEPREFIX
echo "$(basename "$msi"): ok, $(stat -c %s "$msi") bytes"

echo "== Linux .deb"
cpack --config build-linux/CPackConfig.cmake -G DEB >/dev/null
deb=build-linux/packages/veltra-light_${version}_amd64.deb
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/veltra-light usr/bin/veltra-pack \
         usr/share/doc/veltra-light/copyright \
         usr/share/man/man1/veltra-light.1.gz usr/share/man/man1/veltra-pack.1.gz \
         lib/systemd/system/veltra-light.service lib/systemd/system/veltra-light.timer \
         lib/systemd/system/veltra-light@.service lib/systemd/system/veltra-light@.timer \
         usr/lib/sysusers.d/veltra-light.conf usr/lib/tmpfiles.d/veltra-light.conf \
         usr/lib/systemd/journald@veltra-light.conf.d/veltra-light.conf \
         usr/share/veltra-light/veltra-light.default; do
  [ -e "$work/root/$f" ] || fail ".deb lacks $f"
done
# No conffile, nothing in /etc: the defaults file is the site's, written by
# the postinst, and dpkg has no question to ask about it on an upgrade.
if [ -e "$work/root/etc" ] || dpkg-deb -I "$deb" conffiles >/dev/null 2>&1; then
  fail "the .deb ships conffiles or files in /etc"
fi
# The documents: the README and the operator's, compressed as the sources
# are, and no developer document.
docs=$(cd "$work/root/usr/share/doc/veltra-light" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$docs" = "./NEWS.Debian.gz ./README.md.gz ./changelog.gz ./copyright ./docs/operations.md.gz ./docs/packet-names.md.gz ./docs/reliability.md.gz ./docs/security.md.gz " ] \
  || fail "unexpected documents in the .deb: $docs"
for doc in README.md docs/operations.md docs/security.md docs/packet-names.md docs/reliability.md; do
  zcat "$work/root/usr/share/doc/veltra-light/$doc.gz" | cmp -s - "$doc" \
    || fail "the .deb's $doc.gz is not $doc"
done
echo "-- lintian"
lintian --fail-on error --info "$deb" 2>&1 | grep -v '^running with root' \
  || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"
echo "-- systemd-analyze security (threshold 2.5)"
for unit in veltra-light.service veltra-light@.service; do
  systemd-analyze security --offline=true --threshold=25 \
    "$work/root/lib/systemd/system/$unit" >"$work/security.out" 2>&1 \
    || { cat "$work/security.out"; fail "$unit is exposed above 2.5"; }
  tail -n 1 "$work/security.out"
done
bash scripts/make-sample-inbox.sh "$work/deb-inbox" "$work/root/usr/bin/veltra-pack"
"$work/root/usr/bin/veltra-light" all "$work/deb-inbox" "$work/deb-recv/" >"$work/deb.out"
check_run ".deb" "$work/deb-recv" "$work/deb.out"

echo "-- install, upgrade, run, removal, purge"
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
else
  # The versions before, as they were packaged (tests/packaging/), with
  # this build's programs.
  for old in 1.0.0 1.1.0-early 1.1.0-late; do
    cp -a "tests/packaging/veltra-light-$old" "$work/old-$old"
    install -D -m 0755 -t "$work/old-$old/usr/bin" \
      "$work/root/usr/bin/veltra-light" "$work/root/usr/bin/veltra-pack"
    dpkg-deb --root-owner-group -b "$work/old-$old" "$work/old-$old.deb" >/dev/null
  done
  cp "$work/old-1.0.0.deb" "$work/old.deb"
  mkdir -p "$work/overlay/upper" "$work/overlay/work" "$work/overlay/root"
  cp "$deb" "$work/new.deb"
  cp scripts/deb-lifecycle.sh scripts/make-sample-inbox.sh "$work/"
  # A deadline for the whole life (a minute or two); its processes and
  # mounts end with it.
  VELTRA_VERSION=$version timeout 900 unshare -m bash -c '
    set -e
    o=$1
    mount -t overlay overlay \
      -o lowerdir=/,upperdir="$o/upper",workdir="$o/work" "$o/root"
    mount --rbind /dev "$o/root/dev"
    mount -t proc proc "$o/root/proc"
    # For the journald of the namespace veltra-light: it looks up its cgroup.
    mount --rbind /sys "$o/root/sys"
    mkdir -p "$o/root/check"
    mount -t tmpfs tmpfs "$o/root/check"
    cp "$2/new.deb" "$2/old.deb" "$2/deb-lifecycle.sh" "$2/make-sample-inbox.sh" \
      "$o/root/check/"
    cd "$o/root/check"
    chroot "$o/root" bash -c "cd /check && bash deb-lifecycle.sh \
      new.deb old.deb /check/make-sample-inbox.sh"
  ' _ "$work/overlay" "$work" || fail "the .deb's maintainer scripts"

  # The unattended upgrades, each on a fresh copy of the system booted with
  # systemd; the last goes on with the README's commands.
  for upgrade in "1.0.0 edited" "1.0.0 unedited" "1.1.0-early unedited" \
                 "1.1.0-early edited" "1.1.0-late unedited" "1.1.0-late edited readme"; do
    read -r old site more <<<"$upgrade"
    echo "-- upgrade from $old, defaults file $site, systemd as PID 1"
    mkdir "$work/booted"
    # A case takes seconds; one that hangs (a unit start that never ends)
    # is ended by its deadline, and deb-booted.sh's exit removes the copy.
    status=0
    timeout 600 bash scripts/deb-booted.sh "$work/booted" "$work/new.deb" "$work/old-$old.deb" \
      scripts/deb-upgrade.sh scripts/make-sample-inbox.sh -- \
      bash deb-upgrade.sh "$old" "old-$old.deb" new.deb "$site" $more >"$work/upgrade.out" 2>&1 \
      || status=$?
    if [ "$status" != 0 ]; then
      cat "$work/upgrade.out"
      [ "$status" != 124 ] || fail "the upgrade from $old, defaults file $site, did not end within 10 minutes"
      fail "the upgrade from $old, defaults file $site"
    fi
    tail -n 1 "$work/upgrade.out"
    rm -rf "$work/booted"
  done
fi
echo "$(basename "$deb"): ok, $(stat -c %s "$deb") bytes; usr/bin/veltra-light $(stat -c %s "$work/root/usr/bin/veltra-light") bytes"
