#!/usr/bin/env bash
# Holds the manuals to the sources: every text that the programs can print
# (each string literal of the sources with a word and a blank in it, or a
# capitalised word such as "Initialization") must appear in the README and
# the program's man page, veltra-light's in veltra-light(1), veltra-pack's
# in veltra-pack(1) (its usage text, printed by --help, excepted).
# A line that a change adds to a program thus fails here until it is
# documented. Usage: scripts/check-docs.sh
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

check() {
  local sources=$1 page=$2
  local page_text
  page_text=$(man_text "$page")
  while IFS= read -r text; do
    if ! grep -qF -- "$text" README.md; then
      echo "check-docs: README.md lacks: $text" >&2
      missing=1
    fi
    if ! grep -qF -- "$text" <<<"$page_text"; then
      echo "check-docs: $page lacks: $text" >&2
      missing=1
    fi
  done < <(console_texts $sources)
}

check "$(find src \( -name '*.cpp' -o -name '*.h' \) -not -path 'src/tools/*' | sort | tr '\n' ' ')" \
  packaging/man/veltra-light.1.in
# veltra-pack's texts are its man page's business; the README shows the tool
# by example.
page_text=$(man_text packaging/man/veltra-pack.1.in)
while IFS= read -r text; do
  if ! grep -qF -- "$text" <<<"$page_text"; then
    echo "check-docs: packaging/man/veltra-pack.1.in lacks: $text" >&2
    missing=1
  fi
done < <(cat src/tools/*.cpp | sed '/kUsage =/,/;$/d' | console_texts -)

[ "$missing" = 0 ] || exit 1
echo "check-docs: every console text is in the README and the man pages"
