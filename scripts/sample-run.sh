#!/usr/bin/env bash
# Builds the program, makes a small sample inbox with packets of all four
# categories in sample/ (with veltra-pack) and runs one pass of mode "all"
# over it. Installs what is missing first (as root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/setup.sh linux
cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-linux -j"$(nproc)" --target veltra-light veltra-pack >/dev/null

rm -rf sample
mkdir -p sample/inbox/images sample/inbox/attachments sample/inbox/fileattachments sample/content
pack() { build-linux/veltra-pack "$1" "$2" >/dev/null; }
c=sample/content
printf '<order id="A123"><item>bolts</item></order>\n' >"$c/A123.xml"
printf '<order id="A124"/>\n' >"$c/A124.xml"
head -c 20000 /dev/urandom >"$c/photo01.jpg"
printf 'Delivery note for transaction 781\n' >"$c/note.txt"
printf '%%PDF-1.4 sample report\n' >"$c/report.pdf"
pack "$c/A123.xml" sample/inbox/A123.pkt
pack "$c/A124.xml" sample/inbox/A124.pkt
pack "$c/photo01.jpg" 'sample/inbox/images/photo01$-$jpg004017.pkt'
pack "$c/note.txt" 'sample/inbox/attachments/note$-$txt004017.pkt'
pack "$c/report.pdf" 'sample/inbox/fileattachments/582$$781-12-report$-$pdf004017.pkt'

echo "== veltra-light all sample/inbox sample/recv/"
build-linux/veltra-light all "$here/sample/inbox" "$here/sample/recv/"
echo "== what the run left in sample/recv/"
(cd sample/recv && find . -type f | sort)

echo
echo "== veltra-light df sample/inbox sample/recv/ \" \" sample/target docs"
build-linux/veltra-light df "$here/sample/inbox" "$here/sample/recv/" " " "$here/sample/target" docs
echo "== what direct delivery left in sample/target and sample/inbox/fileattachments"
(cd sample && find target inbox/fileattachments -type f | sort)
