#!/usr/bin/env bash
# Runs the quick start of docs/trying-without-gpus.md as it stands, line by
# line in one shell, so the document and the tool cannot drift apart. A line
# whose comment says "exit status N" must exit N, every other line 0; a
# CMPI_RC_ name in the comment must appear in what the line printed.
# Usage: check_doc_quick_start.sh DOC PATH-TO-kelvora-cli
set -uo pipefail
doc=$1 cli=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

# The first fenced block after the quick start's heading.
block=$(awk '/^## Quick start/ { section = 1; next }
             section && /^```/ { if (inside) exit; inside = 1; next }
             inside' "$doc")
[ -n "$block" ] || fail "$doc has no code block under '## Quick start'"

# The block names the tool where scripts/demo.sh builds it; here that path
# leads to this build's tool. What the block makes lies in $work.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
mkdir -p "$work/build/demo/cli"
ln -s "$cli" "$work/build/demo/cli/kelvora-cli"
cd "$work" || fail "cannot enter $work"

lines=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  lines=$((lines + 1))
  comment=${line#*# }
  [ "$comment" != "$line" ] || comment=
  expected=0
  [[ $comment =~ exit\ status\ ([0-9]+) ]] && expected=${BASH_REMATCH[1]}
  # In this shell, so that an assignment holds for the lines after it.
  eval "$line" >"$work/output" 2>&1 </dev/null
  status=$?
  output=$(cat "$work/output")
  [ "$status" = "$expected" ] ||
    fail "'$line' exited $status, the document says $expected:"$'\n'"$output"
  for name in $(grep -oE 'CMPI_RC_[A-Z_]+' <<<"$comment"); do
    grep -qF -- "$name" <<<"$output" || fail "'$line' did not print $name:"$'\n'"$output"
  done
done <<<"$block"
echo "quick start ok: $lines lines"
