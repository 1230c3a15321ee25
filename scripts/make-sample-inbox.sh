#!/usr/bin/env bash
# Makes a small inbox with packets of all four categories.
# Usage: scripts/make-sample-inbox.sh INBOX PACKER
#   PACKER is a veltra-pack command (for example build-linux/veltra-pack).
set -euo pipefail
inbox=$1
packer=$2
content=$(mktemp -d)
trap 'rm -rf "$content"' EXIT
mkdir -p "$inbox/images" "$inbox/attachments" "$inbox/fileattachments"
printf '<order id="A123"><item>bolts</item></order>\n' >"$content/A123.xml"
printf '<order id="A124"/>\n' >"$content/A124.xml"
head -c 20000 /dev/urandom >"$content/photo01.jpg"
printf 'Delivery note for transaction 781\n' >"$content/note.txt"
printf '%%PDF-1.4 sample report\n' >"$content/report.pdf"
pack() { $packer "$1" "$2" >/dev/null; }
pack "$content/A123.xml" "$inbox/A123.pkt"
pack "$content/A124.xml" "$inbox/A124.pkt"
pack "$content/photo01.jpg" "$inbox/images/photo01\$-\$jpg004017.pkt"
pack "$content/note.txt" "$inbox/attachments/note\$-\$txt004017.pkt"
pack "$content/report.pdf" "$inbox/fileattachments/582\$\$781-12-report\$-\$pdf004017.pkt"
