#!/usr/bin/env bash
# Checks that no program of the build that hosts the module can write to the
# host's system log: each of them (every executable that holds the module's
# file name, as each is built to load this build's module) defines every
# system-log function the module calls, and openlog and closelog, so that
# the stand-in log answers them.
set -euo pipefail
build_dir="$1"
module="$2"

fail() { echo "FAIL: $*" >&2; exit 1; }

wanted=$( (nm -D --undefined-only "$module" | awk '{print $2}' | sed 's/@.*//' |
  grep -E '^(__)?v?syslog(_chk)?$'; printf 'openlog\ncloselog\n') | sort -u)
echo "$wanted" | grep -q syslog || fail "the module calls no syslog function"

hosts=0
while IFS= read -r file; do
  head -c 4 "$file" | grep -q ELF || continue
  grep -qaF "$(basename "$module" | sed 's/\.so.*/.so/')" "$file" || continue
  hosts=$((hosts + 1))
  defined=$(nm -D --defined-only "$file" | awk '{print $3}' | sed 's/@.*//' | sort -u)
  missing=$(comm -23 <(echo "$wanted") <(echo "$defined"))
  [ -z "$missing" ] || fail "$file would reach the host's log through: $(echo $missing)"
done < <(find "$build_dir" -type f -perm -u+x ! -name '*.so*' ! -path '*/CMakeFiles/*')
[ "$hosts" -gt 0 ] || fail "no program hosting the module found under $build_dir"
echo "syslog stand-in in all $hosts programs hosting the module"
