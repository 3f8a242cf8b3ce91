#!/usr/bin/env bash
# Checks that every relative markdown link in the given documents leads to a
# file or directory that exists and, with a #fragment, to a heading there (its
# anchor as the usual markdown renderers make it: lower case, punctuation
# dropped, spaces as hyphens). Links with a scheme (http:, mailto:) are not
# followed. Usage: check_doc_links.sh FILE.md...
set -euo pipefail
fail=0

# The anchors of a markdown file's headings, one a line (code blocks skipped).
anchors() {
  awk '/^```/ { code = !code; next } !code && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

for doc in "$@"; do
  dir=$(dirname "$doc")
  # Inline links [text](target), outside code blocks and code spans.
  links=$(awk '/^```/ { code = !code; next } !code' "$doc" | sed 's/`[^`]*`//g' |
          grep -oE '\]\([^) ]+\)' | sed -e 's/^](//' -e 's/)$//' || true)
  for link in $links; do
    case "$link" in *:*) continue ;; esac
    path=${link%%#*} fragment=
    [ "$path" = "$link" ] || fragment=${link#*#}
    target=$doc
    [ -z "$path" ] || target=$dir/$path
    if [ ! -e "$target" ]; then
      echo "FAIL: $doc links to $link: no such file" >&2; fail=1; continue
    fi
    if [ -n "$fragment" ] && ! anchors "$target" | grep -qxF -- "$fragment"; then
      echo "FAIL: $doc links to $link: $target has no such heading" >&2; fail=1
    fi
  done
done
[ "$fail" = 0 ] && echo "links ok: $# documents"
exit "$fail"
