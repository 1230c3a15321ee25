#!/usr/bin/env bash
# Builds the programs, makes a small sample inbox with packets of all four
# categories in sample/inbox (with veltra-pack), runs mode "all" over it into
# sample/recv/, then mode "df" into sample/target, and lists what each run
# left behind. Each run also writes its run record and metrics into
# sample/state/, and the last record is shown with veltra-pack --record.
# Installs what is missing first (as root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/setup.sh linux
cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-linux -j"$(nproc)" --target veltra-light veltra-pack >/dev/null

rm -rf sample
bash scripts/make-sample-inbox.sh sample/inbox build-linux/veltra-pack
mkdir -p sample/state
# The record and the metrics of the run in mode $1.
state() {
  export VELTRA_RUN_RECORD="$here/sample/state/record-$1.json"
  export VELTRA_METRICS="$here/sample/state/veltra-light-$1.prom"
}

echo "== veltra-light all sample/inbox sample/recv/"
state all
build-linux/veltra-light all "$here/sample/inbox" "$here/sample/recv/"
echo "== what the run left in sample/recv/"
(cd sample/recv && find . -type f | sort)

echo
echo "== veltra-light df sample/inbox sample/recv/ \" \" sample/target docs"
state df
build-linux/veltra-light df "$here/sample/inbox" "$here/sample/recv/" " " "$here/sample/target" docs
echo "== what direct delivery left in sample/target and sample/inbox/fileattachments"
(cd sample && find target inbox/fileattachments -type f | sort)

echo
echo "== the run records and metrics in sample/state/; the last record in short"
ls sample/state
build-linux/veltra-pack --record sample/state/record-df.json
