#!/usr/bin/env bash
# One unattended upgrade of the .deb, run as root on a throwaway copy of the
# system whose PID 1 is systemd (scripts/deb-booted.sh): the version before,
# as it was installed and run, its defaults file edited by the site or not,
# then `apt-get install -y ./NEW.deb` with no terminal. It must end with
# status 0 and no question, keep the site's defaults file as it was (a
# conffile of the old version, none of the new), have
# the user veltra before a unit that runs as it can start (tried while the
# package is unpacked and not yet configured), and leave the timer and the
# service working.
# With "readme" it goes on with the README's and the manual's commands on
# the upgraded system: the interval drop-in, a ReadWritePaths= folder that
# does not exist yet, a run by hand as the service user, a file of root's in
# the spool and its mending, then purge with a template instance enabled.
# Usage: deb-upgrade.sh OLD-NAME OLD.deb NEW.deb edited|unedited [readme]
#   OLD-NAME  the old package's name in the messages (1.1.0-late)
set -euo pipefail
old_name=$1
old_deb=$2
new_deb=$3
site=$4
more=${5:-}
spool=/var/spool/veltra
defaults=/etc/default/veltra-light
old_version=$(dpkg-deb -f "$old_deb" Version)
fail() { echo "deb-upgrade ($old_name, $site): $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
here=$PWD
# dpkg answers conffile questions as a site's machine does: not with
# force-conf* options that this machine's configuration may set.
for config in /etc/dpkg/dpkg.cfg.d/*; do
  if grep -q '^force-conf' "$config"; then rm "$config"; fi
done

# Starts a run and waits for its end (a oneshot unit); prints the run's
# console lines, from the units' journal namespace (from the system journal
# for 1.0.0).
run_service() {
  systemctl start veltra-light.service || true
  journalctl --namespace='*' -o cat \
    _SYSTEMD_INVOCATION_ID="$(systemctl show -p InvocationID --value veltra-light.service)"
}
result() { systemctl show -p Result --value veltra-light.service; }

echo "-- $old_name installed and running, its defaults file $site"
dpkg -i "$old_deb" >/dev/null
# 1.0.0 had no maintainer scripts: its README had the timer enabled by hand.
[ "$old_version" != 1.0.0 ] || systemctl enable --now veltra-light.timer 2>/dev/null
[ "$(systemctl is-active veltra-light.timer)" = active ] || fail "the old timer is not running"
receive=$spool/recv/
if [ "$site" = edited ]; then
  receive=$spool/recv/site/
  sed -i "s|^VELTRA_RECEIVE=.*|VELTRA_RECEIVE=$receive|" "$defaults"
fi
cp "$defaults" site-defaults
bash make-sample-inbox.sh "$spool/inbox" /usr/bin/veltra-pack
run_service >old-run.out
[ "$(result)" = success ] && [ -s "$receive/xml/A123.xml" ] \
  || { cat old-run.out; fail "the old version's run"; }

# While the new version is unpacked and not configured (dpkg runs its hooks
# between apt's two calls), a daemon-reload and a start, as the old timer or
# any other package could make them, find the user of the new unit.
printf "post-invoke=bash '%s/unpacked-hook.sh'\n" "$here" >/etc/dpkg/dpkg.cfg.d/veltra-check
cat >unpacked-hook.sh <<HOOK
[ "\$(dpkg-query -W -f='\${db:Status-Status}' veltra-light)" = unpacked ] || exit 0
{ getent passwd veltra >/dev/null && echo "user veltra" || echo "no user veltra"
  systemctl daemon-reload
  systemctl start veltra-light.service && echo started || echo "start failed"
} >>"$here/unpacked.log" 2>&1
HOOK

echo "-- the news that apt-listchanges shows before the upgrade"
apt-listchanges --which=news -f text "$new_deb" </dev/null >news.out 2>&1 \
  || { cat news.out; fail "apt-listchanges"; }
grep -q "^veltra-light (1.2.0)" news.out && grep -q "are now$" news.out \
  && grep -q "^  sticky (mode 3770" news.out || { cat news.out; fail "no news of the sticky inbox"; }
# The service account is news from 1.0.0 only.
if [ "$old_version" = 1.0.0 ]; then
  grep -q "runs as the system$" news.out || { cat news.out; fail "no news of the user veltra"; }
elif grep -q "^veltra-light (1.1.0)" news.out; then
  fail "the news of 1.1.0 shown again"
fi

echo "-- apt-get install -y ./new.deb, without a terminal"
status=0
apt-get install -y "./$new_deb" </dev/null >apt.out 2>&1 || status=$?
rm /etc/dpkg/dpkg.cfg.d/veltra-check
[ "$status" = 0 ] || { cat apt.out; fail "apt-get ended with status $status"; }
# dpkg's question and its end without a terminal (apt.out holds the news too).
if grep -q "Configuration file '\|at conffile prompt" apt.out; then
  cat apt.out; fail "apt-get met a conffile question"
fi
new_version=$(dpkg-deb -f "$new_deb" Version)
[ "$(dpkg-query -W -f='${Status} ${Version}' veltra-light)" = "install ok installed $new_version" ] \
  || fail "not configured: $(dpkg-query -W -f='${Status} ${Version}' veltra-light)"
[ -s unpacked.log ] || fail "the new version was never seen unpacked"
[ "$(cat unpacked.log)" = "user veltra"$'\n'started ] \
  || fail "while unpacked: $(cat unpacked.log)"
# Edited or not, the site's file stays byte for byte.
cmp -s "$defaults" site-defaults || fail "the site's defaults file changed"
if ls /etc/default/veltra-light.* 2>/dev/null; then fail "copies of the defaults file"; fi
# The package makes the group and adds nobody to it.
[ -z "$(getent group veltra | cut -d: -f4)" ] || fail "members: $(getent group veltra)"
[ "$(systemctl is-enabled veltra-light.timer)" = enabled ] \
  && [ "$(systemctl is-active veltra-light.timer)" = active ] \
  || fail "the timer is not enabled and running"

echo "-- a run of the service over a producer's packets"
useradd --system --no-create-home --groups veltra producer
# The packets of root's that the old version read; the producer's have the
# same names.
find "$spool/inbox" -name '*.pkt' -user root -delete
as_producer() { setpriv --reuid=producer --regid=producer --init-groups "$@"; }
as_producer bash make-sample-inbox.sh "$spool/inbox" /usr/bin/veltra-pack
run_service >run.out
[ "$(result)" = success ] || { cat run.out; fail "the run failed: $(result)"; }
if grep '^Error\|^E[A-Z][a-zA-Z]*:' run.out; then fail "the run reported errors"; fi
[ "$(stat -c %U "$receive/xml/A123.xml")" = veltra ] && [ -s "$receive/images/imgs/photo01004017.jpg" ] \
  || { cat run.out; fail "the run did not write $receive as veltra"; }
[ "$more" = readme ] || { echo "deb-upgrade ($old_name, $site): ok"; exit 0; }

# The README's commands, as it gives them.
readme() { zcat /usr/share/doc/veltra-light/README.md.gz; }
echo "-- the README's interval: reset, then set"
mkdir -p /etc/systemd/system/veltra-light.timer.d
readme | sed -n '/^    \[Timer\]$/,/^$/s/^    //p' \
  >/etc/systemd/system/veltra-light.timer.d/interval.conf
systemctl daemon-reload
monotonic=$(systemctl show -p TimersMonotonic --value veltra-light.timer)
[ "$(grep -o 'OnUnitInactiveUSec=[^ ;]*' <<<"$monotonic")" = OnUnitInactiveUSec=5min ] \
  || fail "the timer's triggers: $monotonic"

echo "-- the README's ReadWritePaths= drop-in, its folders not made yet"
readme | sed -n 's/^    \(mkdir -p \/etc\/systemd\/system\/veltra-light.service.d && .*\)$/\1/p' >drop-in.sh
[ "$(wc -l <drop-in.sh)" = 1 ] || fail "the README's drop-in: $(cat drop-in.sh)"
rm -rf /srv/inbox /srv/recv /srv/deliver
bash -e drop-in.sh
run_service >later.out
[ "$(result)" = success ] \
  || fail "with the drop-in: $(result), $(systemctl show -p ExecMainStatus --value veltra-light.service)"
rm -r /etc/systemd/system/veltra-light.service.d
systemctl daemon-reload

echo "-- runs by hand: as the service user, and as root"
as_producer bash make-sample-inbox.sh "$spool/inbox" /usr/bin/veltra-pack
readme | grep -o 'runuser -u veltra -- veltra-light [^`]*' >by-hand.sh
[ "$(wc -l <by-hand.sh)" = 1 ] || fail "the README's run by hand: $(cat by-hand.sh)"
bash -e by-hand.sh >by-hand.out
[ -z "$(find "$spool" -user root)" ] || fail "files of root after a run as veltra: $(find "$spool" -user root)"
# A run as root leaves files of root: here a packet of a name not seen
# before and its copy.
as_producer /usr/bin/veltra-pack run.out "$spool/inbox/B77.pkt" >/dev/null
veltra-light all "$spool/inbox" "$receive" >as-root.out
[ "$(stat -c %U "$receive/xml/B77.xml")" = root ] || fail "the run as root left no file of root"
as_producer /usr/bin/veltra-pack run.out "$spool/inbox/B77.pkt" >/dev/null
run_service >after-root.out
grep -q '^Error while decompressing data packets : .*File access denied' after-root.out \
  || { cat after-root.out; fail "a file of root in the spool did not fail its packet"; }
readme | grep -o 'find /var/spool/veltra -user root [^`]*' >mend.sh
[ "$(wc -l <mend.sh)" = 1 ] || fail "the README's mending: $(cat mend.sh)"
bash -e mend.sh
run_service >mended.out
if grep '^Error' mended.out; then fail "after the mending"; fi
[ "$(stat -c %U "$receive/xml/B77.xml")" = veltra ] || fail "B77.xml not mended"

echo "-- purge with an instance's timer enabled, then a new install"
sed 's|/var/spool/veltra/|/var/spool/veltra/site2/|' "$defaults" >/etc/default/veltra-light-site2
install -d -o veltra -g veltra -m 0755 "$spool/site2" "$spool/site2/recv"
install -d -o veltra -g veltra -m 3770 "$spool/site2/inbox" "$spool/site2/inbox/images" \
  "$spool/site2/inbox/attachments" "$spool/site2/inbox/fileattachments"
systemctl enable --now veltra-light@site2.timer 2>/dev/null
[ "$(systemctl is-active veltra-light@site2.timer)" = active ] || fail "the instance's timer"
apt-get purge -y veltra-light </dev/null >purge.out 2>&1 || { cat purge.out; fail "purge"; }
links=$(find /etc/systemd/system -name 'veltra-light*' -type l)
[ -z "$links" ] || fail "purge left $links"
[ ! -e "$defaults" ] || fail "purge left the defaults file"
apt-get install -y "./$new_deb" </dev/null >install.out 2>&1 || { cat install.out; fail "install"; }
cmp -s "$defaults" /usr/share/veltra-light/veltra-light.default \
  || fail "a new install lacks the defaults file"
[ "$(systemctl is-enabled veltra-light.timer)" = enabled ] || fail "a new install leaves the timer disabled"
[ "$(systemctl is-enabled veltra-light@site2.timer)" != enabled ] \
  || fail "a new install enabled the instance's timer again"

echo "-- the user removed after a purge, its producers taken out of its group first"
apt-get purge -y veltra-light </dev/null >purge.out 2>&1 || { cat purge.out; fail "purge"; }
# Of a new install, dpkg does not know the defaults file: the postrm removes it.
[ ! -e "$defaults" ] || fail "purge left the defaults file of a new install"
gpasswd -d producer veltra >/dev/null
userdel veltra 2>userdel.err || { cat userdel.err; fail "userdel"; }
[ ! -s userdel.err ] || fail "userdel: $(cat userdel.err)"
if getent group veltra; then fail "the group veltra stays"; fi
echo "deb-upgrade ($old_name, $site): ok, with the README's commands"
