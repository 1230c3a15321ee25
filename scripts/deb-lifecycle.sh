#!/usr/bin/env bash
# The .deb's life on a machine, run as root inside a throwaway copy of the
# system (scripts/check-packages.sh starts it in a chroot over an overlay):
#   1. 1.0.0, whose unit ran as root, with a receive tree made by root and a
#      defaults file that the site edited to name a folder outside the spool;
#   2. the upgrade by apt-get, with no terminal: the user veltra, the spool
#      with its modes (an inbox of 1.1.0's mode 2770 made sticky), the
#      spool's folders passed to veltra,
#      the unit's metrics linked into the node exporter's textfile folder,
#      the note about the outside folder, the timer enabled;
#   3. a run as the unit runs it (user veltra, CAP_LEASE alone, its umask,
#      working folder and defaults file) over packets that a producer of the
#      group veltra dropped, one of them still held open by the producer,
#      then a df run; the unit's system call filter allows every call they
#      make; producers in the group veltra cannot rename, replace or remove
#      the category and sorting folders or each other's packets;
#      the units' journal namespace keeps every line of a burst, and the
#      README's journal commands show each failure with its packet; the
#      README's commands for an inbox elsewhere and an instance's folders
#      give them their modes;
#   4. removal and purge: the timer's units and the metrics' link gone, its
#      enablement forgotten, the user and the spool with its packets kept; a
#      new install enables the timer again, and links the metrics when a
#      package brings the textfile folder later.
# Usage: deb-lifecycle.sh NEW.deb OLD.deb SAMPLE-SCRIPT
set -euo pipefail
new_deb=$1
old_deb=$2
make_sample=$3
spool=/var/spool/veltra
fail() { echo "deb-lifecycle: $*" >&2; exit 1; }
owner_mode() { stat -c '%U:%G %a' "$1"; }
wants=/etc/systemd/system/timers.target.wants/veltra-light.timer
readme=/usr/share/doc/veltra-light/README.md.gz
export DEBIAN_FRONTEND=noninteractive
# dpkg answers conffile questions as a site's machine does: not with
# force-conf* options that this machine's configuration may set.
for config in /etc/dpkg/dpkg.cfg.d/*; do
  if grep -q '^force-conf' "$config"; then rm "$config"; fi
done

echo "-- the version before, run as root"
dpkg -i "$old_deb" >/dev/null
mkdir -p "$spool/recv/xml" "$spool/inbox/fileattachments/fail"
# A category folder as 1.1.0 made it, setgid but not sticky.
install -d -m 2770 "$spool/inbox/images"
# prometheus-node-exporter's textfile folder.
textfile=/var/lib/prometheus/node-exporter
rm -rf /var/lib/prometheus
install -d -m 0755 "$textfile"
metrics_link=$textfile/veltra-light.prom
echo '<old/>' >"$spool/recv/xml/old.xml"
sed -i 's|^VELTRA_TARGET_ROOT=.*|VELTRA_TARGET_ROOT=/srv/deliver|' \
  /etc/default/veltra-light

echo "-- the upgrade, unattended"
apt-get install -y "./$new_deb" </dev/null >upgrade.out 2>&1 \
  || { cat upgrade.out; fail "apt-get install ./$new_deb"; }
# apt shows dpkg's output through a terminal of its own: lines end in CR LF.
sed -i 's/\r$//; /^(Reading database/d' upgrade.out
cat upgrade.out
grep -q "runs as the system user veltra" upgrade.out || fail "no upgrade note"
grep -q "outside $spool: /srv/deliver$" upgrade.out \
  || fail "the note does not name /srv/deliver"
grep -q "ReadWritePaths=-/srv/deliver$" upgrade.out \
  || fail "the note gives no drop-in"
getent passwd veltra >/dev/null || fail "no user veltra"
getent group veltra >/dev/null || fail "no group veltra"
[ "$(owner_mode $spool)" = "veltra:veltra 755" ] || fail "spool: $(owner_mode $spool)"
for folder in inbox inbox/images inbox/attachments inbox/fileattachments; do
  [ "$(owner_mode $spool/$folder)" = "veltra:veltra 3770" ] \
    || fail "$folder: $(owner_mode $spool/$folder)"
done
[ "$(owner_mode $spool/recv)" = "veltra:veltra 755" ] || fail "recv: $(owner_mode $spool/recv)"
for made_by_root in recv/xml recv/xml/old.xml inbox/fileattachments/fail; do
  [ "$(stat -c %U "$spool/$made_by_root")" = veltra ] \
    || fail "$made_by_root not passed to veltra"
done
[ -L "$wants" ] || fail "the timer is not enabled"
[ "$(readlink "$metrics_link")" = /var/lib/veltra-light/veltra-light.prom ] \
  || fail "the metrics are not linked into $textfile"
# The README's drop-ins: folders outside the spool, and a second mode.
dropins=/etc/systemd/system/veltra-light@check.service.d
mkdir -p "$dropins"
printf '[Service]\nReadWritePaths=/srv/inbox /srv/recv\n' >"$dropins/folders.conf"
printf '[Service]\nExecStart=/usr/bin/env VELTRA_RUN_RECORD=/var/lib/veltra-light/veltra-light-check-df.json VELTRA_METRICS=/var/lib/veltra-light/veltra-light-check-df.prom /usr/bin/veltra-light df "${VELTRA_INBOX}" "${VELTRA_RECEIVE}" "${VELTRA_SITENO}" "${VELTRA_TARGET_ROOT}" "${VELTRA_TARGET_FOLDER}"\n' \
  >"$dropins/modes.conf"
# A run that hangs or fails: the README's hook point and limit.
printf '[Unit]\nOnFailure=site-alert@%%n.service\n[Service]\nTimeoutStartSec=2h\n' >"$dropins/hang.conf"
printf '[Service]\nType=oneshot\nExecStart=/bin/true %%i\n' >/etc/systemd/system/site-alert@.service
systemd-analyze verify --man=no veltra-light.service veltra-light.timer \
  veltra-light@check.service veltra-light@check.timer \
  || fail "systemd-analyze verify"
rm -r "$dropins" /etc/systemd/system/site-alert@.service
/usr/bin/veltra-pack --version | grep -q "^veltra-pack $VELTRA_VERSION " \
  || fail "veltra-pack --version: $(/usr/bin/veltra-pack --version)"

echo "-- a run as the unit runs it, over a producer's packets"
useradd --system --no-create-home --groups veltra producer
as_producer() { setpriv --reuid=producer --regid=producer --init-groups "$@"; }
as_producer bash "$make_sample" "$spool/inbox" /usr/bin/veltra-pack
held=$spool/inbox/A124.pkt
# The producer still writes A124.pkt: the lease, which needs CAP_LEASE on
# another user's file, keeps the run away from it.
as_producer bash -c 'exec 3>>"$1"; echo held; sleep 60' _ "$held" >held.out &
holder=$!
for _ in $(seq 50); do [ -s held.out ] && break; sleep 0.1; done
unit=/lib/systemd/system/veltra-light.service
[ "$(sed -n 's/^User=//p' $unit)" = veltra ] || fail "the unit's user"
[ "$(sed -n 's/^AmbientCapabilities=//p' $unit)" = CAP_LEASE ] || fail "the unit's capabilities"
umask_of_unit=$(sed -n 's/^UMask=//p' $unit)
# A run with the unit's user, capabilities, umask, working folder,
# environment (its state folders made as systemd makes them) and defaults
# file (a mode and the target given override the file's), its system calls
# traced into syscalls.MODE.
install -d -o veltra -g veltra -m 0750 /var/lib/veltra-light /var/lib/veltra-light/metrics
run_as_unit() {
  (
    set -a
    while IFS= read -r assignment; do export "$assignment"; done \
      < <(sed -n 's/^Environment=//p' $unit)
    . "$(sed -n 's/^EnvironmentFile=//p' $unit)"
    set +a
    cd "$(sed -n 's/^WorkingDirectory=//p' $unit)"
    umask "$umask_of_unit"
    setpriv --reuid=veltra --regid=veltra --init-groups --inh-caps=+lease \
      --ambient-caps=+lease --bounding-set=-all,+lease \
      strace -f -qq -o "/tmp/syscalls.$1" \
      /usr/bin/veltra-light "$1" "$VELTRA_INBOX" "$VELTRA_RECEIVE" \
      "$VELTRA_SITENO" "${2:-$VELTRA_TARGET_ROOT}" "${3:-$VELTRA_TARGET_FOLDER}"
  )
}
run_as_unit all >run.out
kill "$holder"
wait "$holder" 2>/dev/null || true
cat run.out
grep -q "^Error while decompressing data packets : Cannot open file \"$held\". The file is in use by another process" run.out \
  || fail "the held packet was not left alone"
[ "$(grep -c '^Error' run.out)" = 1 ] || fail "more than the held packet failed"
for file in xml/A123.xml images/imgs/photo01004017.jpg \
            fileattachments/attach/582\$\$781-12-report004017.pdf; do
  [ "$(owner_mode "$spool/recv/$file")" = "veltra:veltra 644" ] \
    || fail "$file: $(owner_mode "$spool/recv/$file")"
done
[ "$(owner_mode $spool/recv/images)" = "veltra:veltra 755" ] || fail "recv/images"
run_as_unit df "$spool/deliver" docs >df.out
[ -s "$spool/deliver/781/12/docs/report.pdf" ] \
  && [ -s "$spool/inbox/fileattachments/success/582\$\$781-12-report\$-\$pdf004017.pkt" ] \
  || { cat df.out; fail "the df run did not deliver"; }

echo "-- producers cannot rearrange the inbox"
# A second producer's packet, and the first producer's own, written under a
# temporary name and renamed, as producers do.
useradd --system --no-create-home --groups veltra producer2
setpriv --reuid=producer2 --regid=producer2 --init-groups \
  /usr/bin/veltra-pack run.out "$spool/inbox/B200.pkt" >/dev/null
as_producer sh -c 'cp "$1/A123.pkt" "$1/A300.tmp" && mv "$1/A300.tmp" "$1/A300.pkt"' \
  _ "$spool/inbox" || fail "a producer cannot rename its own packet"
files=$spool/inbox/fileattachments
as_producer mkdir "$files/mine"
refused() {
  if as_producer "$@" 2>/dev/null; then fail "a producer could: $*"; fi
}
for folder in "$files/success" "$files" "$spool/inbox/images"; do
  refused mv -T "$folder" "$folder.away"
done
refused mv -T "$files/mine" "$files/empty"
refused rmdir "$files/fail"
refused mv "$spool/inbox/B200.pkt" "$spool/inbox/B201.pkt"
refused rm -f "$spool/inbox/B200.pkt"
refused mv -T "$spool/inbox/A300.pkt" "$spool/inbox/B200.pkt"
[ -s "$files/success/582\$\$781-12-report\$-\$pdf004017.pkt" ] && [ -d "$spool/inbox/images" ] \
  && [ -d "$files/fail" ] && [ "$(stat -c %U "$spool/inbox/B200.pkt")" = producer2 ] \
  || fail "a producer rearranged the inbox"

echo "-- the unit's system call filter allows every call of these runs"
# The names of a set of SystemCallFilter= groups, expanded.
expand_filter() {
  local item
  for item in "$@"; do
    if [ "${item#@}" != "$item" ]; then
      expand_filter $(systemd-analyze syscall-filter "$item" |
        sed -n 's/^    \([@a-z0-9_-]*\)$/\1/p')
    else
      echo "$item"
    fi
  done
}
allowed=$(expand_filter $(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' $unit) | sort -u)
denied=$(expand_filter $(sed -n 's/^SystemCallFilter=~//p' $unit) | sort -u)
used=$(sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' /tmp/syscalls.all /tmp/syscalls.df | sort -u)
[ -n "$used" ] || fail "no system calls traced"
blocked=$(comm -23 <(echo "$used") <(comm -23 <(echo "$allowed") <(echo "$denied")))
[ -z "$blocked" ] || fail "the filter blocks what a run calls:" $blocked
echo "$(echo "$used" | wc -l) system calls, all allowed"

echo "-- the units' journal namespace, and the README's journal commands"
# The namespace's journald with the package's settings, as systemd starts it
# for LogNamespace=veltra-light; lines sent as systemd sends a unit's output:
# the run's, then 30,000 packets' worth in one burst.
mkdir -p /run/systemd
/lib/systemd/systemd-journald veltra-light >journald.out 2>&1 &
journald=$!
python3 - /run/systemd/journal.veltra-light/stdout run.out <<'SEND' \
  || { cat journald.out; fail "no journald for the namespace"; }
import socket, sys, time
out = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
deadline = time.monotonic() + 10
while True:  # until journald listens
    try:
        out.connect(sys.argv[1])
        break
    except (FileNotFoundError, ConnectionRefusedError):
        if time.monotonic() > deadline:
            raise
        time.sleep(0.05)
out.sendall(b"veltra-light\nveltra-light.service\n6\n0\n0\n0\n0\n")
out.sendall(open(sys.argv[2], "rb").read())
out.sendall(b"".join(b"Decompressing B%d.pkt\r\nFile has been decompressed.\r\n" % i
                     for i in range(30000)))
out.close()
SEND
expected=$(( $(wc -l <run.out) + 60000 ))
journal() { journalctl --namespace=veltra-light -u veltra-light -o cat "$@"; }
# journald takes the burst in its own time: a busy machine needs a while.
for _ in $(seq 1200); do [ "$(journal | wc -l)" = "$expected" ] && break; sleep 0.1; done
[ "$(journal | wc -l)" = "$expected" ] \
  || fail "the namespace kept $(journal | wc -l) of $expected lines"
# The README's commands, as it gives them (each failure with its packet,
# every failure line).
zcat "$readme" | sed -n 's/^    \(journalctl --namespace=veltra-light -u veltra-light .*\)   # \(each failure with its packet\|every failure line\)$/\1/p' \
  >journal-commands.sh
[ "$(wc -l <journal-commands.sh)" = 2 ] || fail "the README's journal commands: $(cat journal-commands.sh)"
bash journal-commands.sh >journal.out
[ "$(grep -c . journal.out)" = 2 ] \
  && grep -qx "A124.pkt: Error while decompressing data packets : Cannot open file \"$held\". The file is in use by another process" journal.out \
  || fail "the README's journal commands show: $(cat journal.out)"
kill "$journald"
wait "$journald" 2>/dev/null || true

echo "-- the README's rights for an inbox elsewhere and an instance's folders"
# An inbox as the recipe of 1.1.0 left it: group-writable sorting folders,
# nothing sticky.
mkdir -p /srv/inbox/images /srv/inbox/attachments /srv/inbox/fileattachments/success
chgrp -R veltra /srv/inbox && chmod -R g+rwX /srv/inbox
as_producer touch /srv/inbox/A900.pkt
zcat "$readme" | sed -n '/^    chgrp -R veltra \/srv\/inbox/,/^    chown -R veltra:veltra \/srv\/recv/p' \
  | sed 's/^    //' >recipe.sh
[ "$(wc -l <recipe.sh)" = 4 ] || fail "the README's recipe: $(cat recipe.sh)"
mkdir -p /srv/recv /srv/deliver
bash -e recipe.sh >/dev/null
for folder in inbox inbox/images inbox/attachments inbox/fileattachments; do
  [ "$(owner_mode /srv/$folder)" = "veltra:veltra 3770" ] \
    || fail "the recipe left /srv/$folder $(owner_mode /srv/$folder)"
done
[ "$(owner_mode /srv/inbox/fileattachments/success)" = "veltra:veltra 2755" ] \
  && [ "$(stat -c '%U:%G' /srv/inbox/A900.pkt)" = producer:veltra ] \
  || fail "the recipe's sorting folder or packet"

# The operations reference's folders for an instance.
zcat /usr/share/doc/veltra-light/docs/operations.md.gz | sed -n 's/^    \(install -d -o veltra -g veltra -m [0-7]* \/var\/spool\/veltra\/site2 .*\)$/\1/p; s/^    \(install -d -o veltra -g veltra -m [0-7]* \/var\/spool\/veltra\/site2\/inbox .*\)$/\1/p' \
  >instance.sh
[ "$(wc -l <instance.sh)" = 2 ] || fail "the operations reference's instance folders: $(cat instance.sh)"
bash -e instance.sh
for folder in inbox inbox/images inbox/attachments inbox/fileattachments; do
  [ "$(owner_mode $spool/site2/$folder)" = "veltra:veltra 3770" ] \
    || fail "the instance's $folder: $(owner_mode $spool/site2/$folder)"
done

echo "-- removal and purge"
dpkg -r veltra-light >/dev/null
[ ! -e /lib/systemd/system/veltra-light.timer ] || fail "the timer unit stays"
[ -e /etc/default/veltra-light ] || fail "removal took the defaults file"
[ ! -L "$metrics_link" ] || fail "removal left the metrics' link"
dpkg -P veltra-light >/dev/null
[ ! -e /etc/default/veltra-light ] || fail "purge left the defaults file"
[ ! -e "$wants" ] && [ ! -e /etc/systemd/system/veltra-light.timer ] \
  || fail "purge left the timer's enablement or mask"
getent passwd veltra >/dev/null || fail "purge removed the user"
[ -s "$spool/inbox/A123.pkt" ] || fail "purge removed the packets"

echo "-- a new install, then the node exporter"
rm -rf /var/lib/prometheus
dpkg -i "$new_deb" >/dev/null 2>install.err
if grep -q "now runs as the system user" install.err; then
  fail "a new install gives the upgrade note"
fi
[ -L "$wants" ] || fail "the timer is not enabled on a new install"
[ ! -e /var/lib/prometheus ] || fail "the install made the node exporter's folder"
# A package that brings the textfile folder, as prometheus-node-exporter does.
mkdir -p exporter/DEBIAN "exporter$textfile"
printf '%s\n' 'Package: textfile-folder' 'Version: 1' 'Architecture: all' \
  'Maintainer: Veltra light developers <veltra-light@veltra.example>' \
  'Description: the node exporter textfile folder' >exporter/DEBIAN/control
dpkg-deb -b exporter exporter.deb >/dev/null
dpkg -i exporter.deb >/dev/null
[ "$(readlink "$metrics_link")" = /var/lib/veltra-light/veltra-light.prom ] \
  || fail "the node exporter's folder, come later, lacks the metrics' link"
echo "deb-lifecycle: ok"
