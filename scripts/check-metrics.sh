#!/usr/bin/env bash
# The metrics as monitoring reads them: starts Debian's node exporter on
# 127.0.0.1 with only its textfile collector, over a folder of this test's
# own, runs the program with VELTRA_METRICS for two inboxes (one with a
# damaged packet), scrapes /metrics over HTTP and checks the values. The
# exporter is stopped however the test ends.
# Usage: scripts/check-metrics.sh [PROGRAM [PACKER]]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$(realpath "${1:-$here/build-linux/veltra-light}")
packer=$(realpath "${2:-$(dirname "$program")/veltra-pack}")
exporter=/usr/bin/prometheus-node-exporter
[ -x "$exporter" ] || { echo "check-metrics: $exporter is missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
exporter_pid=
stop() {
  if [ -n "$exporter_pid" ]; then
    kill "$exporter_pid" 2>/dev/null || true
    wait "$exporter_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
fail() { echo "check-metrics: $*" >&2; exit 1; }

textfiles=$work/textfile
mkdir -p "$textfiles" "$work/a/in" "$work/b/in"

# Starts the exporter on a free port: one taken by another process makes it
# end at once, and the next port is tried.
port=
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 20000))
  "$exporter" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textfiles" \
    --web.listen-address="127.0.0.1:$candidate" >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$candidate/metrics"; then
      port=$candidate
      break 2
    fi
    kill -0 "$exporter_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$exporter_pid" 2>/dev/null || true
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=
done
[ -n "$port" ] || { cat "$work/exporter.log" >&2; fail "the exporter did not start"; }

# Inbox a: one good data packet and one damaged; inbox b: one good.
printf '<a/>' >"$work/content"
"$packer" "$work/content" "$work/a/in/good.pkt" >/dev/null
printf 'not a packet' >"$work/a/in/damaged.pkt"
"$packer" "$work/content" "$work/b/in/good.pkt" >/dev/null
for site in a b; do
  VELTRA_METRICS="$textfiles/veltra-light-$site.prom" \
    "$program" d "$work/$site/in/" "$work/$site/recv/" >"$work/$site.out"
done
grep -q $'^Error while decompressing data packets : data error\r$' "$work/a.out" \
  || fail "the damaged packet did not fail"

scrape=$work/scrape
curl -sf "http://127.0.0.1:$port/metrics" >"$scrape" || fail "the scrape failed"

# The exporter writes each series with its labels in name order.
expect() {
  grep -qxF -- "$1" "$scrape" || { grep veltra_ "$scrape" >&2; fail "the scrape lacks: $1"; }
}
expect 'node_textfile_scrape_error 0'
for site in a b; do
  inbox="inbox=\"$work/$site/in/\",mode=\"d\""
  expect "veltra_light_build_info{$inbox,version=\"$("$packer" --version | cut -d' ' -f2)\"} 1"
  expect "veltra_light_last_run_report_line{$inbox} 0"
  expect "veltra_light_last_run_exit_status{$inbox} 0"
  expect "veltra_light_last_run_listed_packets{$inbox,pass=\"data\"} $([ $site = a ] && echo 2 || echo 1)"
  expect "veltra_light_last_run_packets{$inbox,outcome=\"done\",pass=\"data\"} 1"
  expect "veltra_light_last_run_packets{$inbox,outcome=\"failed\",pass=\"data\"} $([ $site = a ] && echo 1 || echo 0)"
  expect "veltra_light_last_run_bytes{direction=\"written\",$inbox,pass=\"data\"} 4"
  # The end of the run, as the exporter gives it (seconds, in Go's notation),
  # lies within the last ten minutes.
  ended=$(grep -F "veltra_light_last_run_end_timestamp_seconds{$inbox}" "$scrape" | cut -d' ' -f2)
  [ -n "$ended" ] || fail "no end time for $site"
  awk -v t="$ended" -v now="$(date +%s)" 'BEGIN { exit !(t <= now + 1 && t > now - 600) }' \
    || fail "end time $ended of $site is not of this run"
done
echo "check-metrics: the node exporter on port $port serves the metrics of both runs"
