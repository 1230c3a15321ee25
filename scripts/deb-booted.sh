#!/usr/bin/env bash
# Runs a command as root in a throwaway copy of this system whose PID 1 is
# systemd, as on a real machine: an overlay over / (nothing reaches the real
# file system), its own mount, PID, network, UTS, IPC and cgroup namespaces,
# and a cgroup of its own below the host's cgroup2 hierarchy, removed at the
# end. systemd boots to sysinit.target only: no service of the host (a
# database, the node exporter) starts in the copy. The host's policy-rc.d,
# which forbids starting services, is taken out of the copy, so that the
# maintainer scripts start and stop units as they do on a real machine.
# Usage: deb-booted.sh WORK FILE... -- COMMAND...
#   WORK     an empty folder for the overlay (left for the caller to remove)
#   FILE     copied into /check in the copy; COMMAND runs in /check
# Exit status: COMMAND's; 2 when the copy cannot be booted.
set -euo pipefail
work=$1
shift
files=()
while [ "$1" != -- ]; do files+=("$1"); shift; done
shift
fail() { echo "deb-booted: $*" >&2; exit 2; }

if [ -d /sys/fs/cgroup/unified ]; then
  hierarchy=/sys/fs/cgroup/unified
elif [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
  hierarchy=/sys/fs/cgroup
else
  fail "no cgroup2 hierarchy"
fi
cgroup=$hierarchy/veltra-check.$$
root=$work/root
mkdir -p "$work/upper" "$work/work" "$root" "$work/upper/check"
cp "${files[@]}" "$work/upper/check/"
rm -f "$work/upper/usr/sbin/policy-rc.d"
mkdir -p "$work/upper/usr/sbin"
# An overlay's whiteout: the copy has no policy-rc.d.
[ ! -e /usr/sbin/policy-rc.d ] || mknod "$work/upper/usr/sbin/policy-rc.d" c 0 0

mkdir "$cgroup"
init=
launcher=
cleanup() {
  # The launcher's end kills the copy's PID 1 too (--kill-child).
  if [ -n "$launcher" ]; then
    kill -KILL "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  if [ -n "$init" ]; then
    kill -KILL "$init" 2>/dev/null || true
    # Every process of the copy dies with its PID 1; then its cgroups go.
    for _ in $(seq 100); do
      [ -z "$(find "$cgroup" -name cgroup.procs -exec cat {} +)" ] && break
      sleep 0.1
    done
  fi
  find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
}
trap cleanup EXIT

# The copy's PID 1, started in a cgroup namespace rooted at $cgroup.
unshare -m bash -c '
  set -e
  root=$1 cgroup=$2
  mount -t overlay overlay \
    -o lowerdir=/,upperdir="$root/../upper",workdir="$root/../work" "$root"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  echo $$ >"$cgroup/cgroup.procs"
  exec unshare --pid --fork --net --uts --ipc --cgroup --kill-child \
    --mount-proc="$root/proc" bash -c "
      mount -t sysfs sysfs \"\$1/sys\"
      mount -t cgroup2 cgroup2 \"\$1/sys/fs/cgroup\"
      exec chroot \"\$1\" env container=veltra-check \
        /lib/systemd/systemd --system --unit=sysinit.target" _ "$root"
' _ "$root" "$cgroup" >"$work/boot.out" 2>&1 &
launcher=$!

# PID 1 of the copy: the process named systemd in the new cgroup.
for _ in $(seq 100); do
  for pid in $(cat "$cgroup/cgroup.procs" "$cgroup"/init.scope/cgroup.procs 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && init=$pid
  done
  [ -n "$init" ] && break
  kill -0 "$launcher" 2>/dev/null || { cat "$work/boot.out" >&2; fail "the copy did not boot"; }
  sleep 0.1
done
[ -n "$init" ] || fail "no systemd in the copy"
inside() { nsenter -t "$init" -a -r -w "$@"; }
state=
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null) || true
  case "$state" in running | degraded) break ;; esac
  sleep 0.1
done
case "$state" in
  running | degraded) ;;
  *) fail "the copy's systemd is $state" ;;
esac
status=0
inside bash -c 'cd /check && exec "$@"' _ "$@" || status=$?
exit "$status"
