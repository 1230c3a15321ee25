#!/usr/bin/env bash
# The README's first command does what the README says of it: a sample inbox
# of all four categories, a run in mode all that decompresses each of them
# into sample/recv/, a run in mode df that delivers the file attachment and
# sorts its packet into success/, and both runs' records and metrics in
# sample/state/. Usage: scripts/check-sample.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
fail() { echo "check-sample: $*" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash scripts/sample-run.sh >"$out" 2>&1 || { cat "$out"; fail "sample-run.sh failed"; }
if grep -q '^Error\|^E[A-Z][a-zA-Z]*:' "$out"; then
  cat "$out"
  fail "error lines in the sample runs"
fi
for f in recv/xml/A123.xml recv/xml/A124.xml recv/images/imgs/photo01004017.jpg \
         recv/attachments/attach/note004017.txt \
         'recv/fileattachments/attach/582$$781-12-report004017.pdf' \
         target/781/12/docs/report.pdf \
         'inbox/fileattachments/success/582$$781-12-report$-$pdf004017.pkt' \
         state/record-all.json state/record-df.json \
         state/veltra-light-all.prom state/veltra-light-df.prom; do
  [ -s "sample/$f" ] || { cat "$out"; fail "sample/$f missing after the runs"; }
done
grep -q '^  sorted:      1 success, 0 fail, 0 empty$' "$out" \
  || { cat "$out"; fail "the last record does not show the sorted packet"; }
echo "check-sample: the sample runs leave what the README says"
