#!/usr/bin/env bash
# Checks that the module loads on the oldest hosts it ships to: it needs no
# symbol version above the baseline, and no library but the system's C and
# C++ runtimes. Fails naming every symbol (name@version) above the baseline.
# Usage: check_abi_baseline.sh <module> <baseline versions> <allowed libraries>
#        (each list one argument, its items separated by spaces)
set -euo pipefail
module=$1
read -r -a baseline <<<"$2"
read -r -a libraries <<<"$3"
source "$(dirname "$0")/abi_baseline.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ -n "${KELVORA_SANITIZE:-}" ]; then
  echo "skipped: a sanitized build ($KELVORA_SANITIZE) needs its sanitizer runtimes; the shipped module is built without"
  exit 77
fi

# Every version the module needs, and the undefined symbols naming one.
needed=$(readelf -V -W "$module" | awk '/^Version needs section/ { needs = 1 }
                                        needs && $2 == "Name:" { print $3 }' | LC_ALL=C sort -u)
symbols=$(readelf --dyn-syms -W "$module" | awk '$7 == "UND" && $8 ~ /@/ { print $8 }' | LC_ALL=C sort -u)
# A change in readelf's output must not pass for a module with no needs.
grep -q '^GLIBC_' <<<"$needed" || fail "read no GLIBC version needs from $module:"$'\n'"$(readelf -V -W "$module")"

problems=()
while read -r version; do
  [ -n "$version" ] || continue
  named=$(awk -F@ -v version="$version" '$2 == version' <<<"$symbols")
  [ -n "$named" ] || named="$version (needed by no named symbol)"
  mapfile -t -O ${#problems[@]} problems <<<"$named"
done < <(above_baseline "${baseline[@]}" <<<"$needed")

while read -r library; do
  [[ " ${libraries[*]} " = *" $library "* ]] || problems+=("NEEDED $library (not a system C or C++ runtime)")
done < <(readelf -d -W "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

[ ${#problems[@]} -eq 0 ] ||
  fail "$module needs more than the baseline (${baseline[*]}) allows:"$'\n'"$(printf '  %s\n' "${problems[@]}")"
echo "ABI baseline ok: needs $(paste -sd ' ' - <<<"$needed")"
