#!/usr/bin/env bash
# Holds the manuals to the sources: every text that the programs can print
# (each string literal of the sources with a word and a blank in it, or a
# capitalised word such as "Initialization") must appear in the program's
# man page, veltra-light's in veltra-light(1), veltra-pack's in
# veltra-pack(1) (its usage text, printed by --help, excepted). The man
# pages are the one place that lists the console lines; the README and
# docs/ point there. A line that a change adds to a program thus fails here
# until it is documented. Usage: scripts/check-docs.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
missing=0

# The string literals of the files given, one a line, unescaped and trimmed,
# that read as console text; a literal holding a line break is part of a
# longer text, such as a usage.
console_texts() {
  grep -ohP 'u"(\\.|[^"\\])*"' "$@" |
    grep -v '\\n' |
    sed -e 's/^u"//' -e 's/"$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g' \
        -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' |
    grep -E '[A-Za-z].* |^[A-Z][A-Za-z]{5,}$' | sort -u
}

# A man page as text: the escapes that the pages use, undone.
man_text() {
  sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e "s/\\\\(aq/'/g" \
      -e 's/\\e/\\/g' -e 's/\\&//g' "$1"
}

# Each text read from standard input must appear in the man page $1.
check() {
  local page=$1 page_text
  page_text=$(man_text "$page")
  while IFS= read -r text; do
    if ! grep -qF -- "$text" <<<"$page_text"; then
      echo "check-docs: $page lacks: $text" >&2
      missing=1
    fi
  done
}

# check reads from a process substitution, not a pipe: a pipe would run it
# in a subshell, whose missing=1 would be lost.
# shellcheck disable=SC2046 # one file name a word
check packaging/man/veltra-light.1.in \
  < <(console_texts $(find src -name '*.cpp' -not -path 'src/tools/*' | sort))
check packaging/man/veltra-pack.1.in \
  < <(sed '/kUsage =/,/;$/d' src/tools/veltra_pack.cpp | console_texts -)

[ "$missing" = 0 ] || exit 1
echo "check-docs: every console text is in the man pages"
