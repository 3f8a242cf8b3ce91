#!/usr/bin/env bash
# Checks the RPM beyond its files (check_install.sh): rpmlint finds nothing
# beyond the package's deliberate choices (rpmlint.toml), its changelog is the
# project's and its copyright notice its licence file, its only scriptlets are
# post and preun, rpm computes no Requires above the ABI baseline, and rpm
# --root installs it into a copy of the Debian 11 root (whose /bin/sh the
# scriptlets need): post runs once and succeeds, the files are there; an
# upgrade (rpm -U of the same package) registers again and does not
# unregister; an erase runs preun and removes every file and directory of it,
# but leaves the provider directory, which it does not own.
# Usage: check_rpm.sh <package-dir> <baseline versions> <changelog>   (the
#        package dir as check_install.sh left it; the versions one argument,
#        space-separated; the project's changelog, deploy/debian/changelog)
set -euo pipefail
rpm=$(ls "$1"/*.rpm)
read -r -a baseline <<<"$2"
changelog=$3
here=$(dirname "$0")
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$here/abi_baseline.sh"
source "$here/old_root.sh"
name=$(basename "$rpm")

command -v rpmlint >/dev/null || fail "rpmlint is not installed (scripts/setup.sh installs it)"
lint=$(rpmlint -c "$here/rpmlint.toml" "$rpm" 2>&1) || true
! grep -E ': [EW]: ' <<<"$lint" >/dev/null || fail "rpmlint reports errors or warnings on $name:"$'\n'"$lint"
grep -E '^ *1 packages and 0 specfiles checked; 0 errors, 0 warnings' <<<"$lint" >/dev/null ||
  fail "rpmlint did not check $name:"$'\n'"$lint"
# The project's changelog, entry for entry, the latest first.
entries=$(grep -c '^ -- ' "$changelog") rpm_entries=$(rpm -qp --changelog "$rpm" | grep -c '^\* ')
first_item=$(sed -n 's/^  \* //p' "$changelog" | sed -n 1p)
[ "$rpm_entries" = "$entries" ] && rpm -qp --changelog "$rpm" | sed -n 2p | grep -qxF -- "- $first_item" ||
  fail "$name's changelog is not the project's:"$'\n'"$(rpm -qp --changelog "$rpm")"
[ "$(rpm -qp --licensefiles "$rpm")" = "$(rpm -qpl "$rpm" | grep '/copyright$')" ] ||
  fail "$name's licence files are not its copyright notice: $(rpm -qp --licensefiles "$rpm")"

scriptlets=$(rpm -qp --scripts "$rpm" | grep -E '^[a-z]+ scriptlet' || true)
[ "$scriptlets" = "postinstall scriptlet (using /bin/sh):
preuninstall scriptlet (using /bin/sh):" ] || fail "$name's scriptlets are not post and preun alone:"$'\n'"$scriptlets"

if [ -n "${KELVORA_SANITIZE:-}" ]; then
  echo "Requires not held to the ABI baseline: a sanitized build ($KELVORA_SANITIZE)"
else
  requires=$(rpm -qp --requires "$rpm")
  versions=$(sed -n 's/^[^(]*\.so[^(]*(\([A-Za-z]*_[^)]*\)).*/\1/p' <<<"$requires") # lib.so(VERSION)
  grep -q '^GLIBC_' <<<"$versions" || fail "$name requires no GLIBC version:"$'\n'"$requires"
  above=$(above_baseline "${baseline[@]}" <<<"$versions")
  [ -z "$above" ] || fail "$name requires versions above the baseline (${baseline[*]}):"$'\n'"$(grep -F "$above" <<<"$requires")"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
old_root_copy "$root"
files=$(rpm -qpl "$rpm")
# With no broker in the root, kelvoracim-register's one line tells registering
# and unregistering apart by its advice.
registering="once they are, run: kelvoracim-register"
unregistering="keeps it until it is removed with the broker's own commands"
# rpm's output, whose lines from kelvoracim-register (one per scriptlet run) are in $notes.
rpm_in_root() {
  output=$(rpm --root "$root" "$@" 2>&1) || fail "rpm $* failed:"$'\n'"$output"
  ! grep -q 'scriptlet failed' <<<"$output" || fail "a scriptlet of rpm $* failed:"$'\n'"$output"
  notes=$(grep '^kelvoracim' <<<"$output" || true)
}
present() { while read -r file; do [ -e "$root$file" ] || [ -L "$root$file" ] && echo "$file"; done <<<"$files"; }

rpm --root "$root" --initdb
rpm_in_root -i --nodeps "$rpm"
[ -n "$notes" ] && [ "$(wc -l <<<"$notes")" = 1 ] && [[ $notes = *"$registering"* ]] ||
  fail "installing did not run post once (one line from kelvoracim-register):"$'\n'"$output"
[ "$(present)" = "$files" ] || fail "installing left out:"$'\n'"$(comm -23 <(echo "$files") <(present))"

rpm_in_root -U --replacepkgs --nodeps "$rpm"
[ -n "$notes" ] && [ "$(wc -l <<<"$notes")" = 1 ] && [[ $notes = *"$registering"* ]] ||
  fail "an upgrade did not register again alone (post only, no preun unregistering):"$'\n'"$output"

rpm_in_root -e "$(rpm -qp --qf '%{NAME}' "$rpm")"
[ -n "$notes" ] && [ "$(wc -l <<<"$notes")" = 1 ] && [[ $notes = *"$unregistering"* ]] ||
  fail "erasing did not run preun, unregistering:"$'\n'"$output"
[ -z "$(present)" ] || fail "erasing left:"$'\n'"$(present)"
module_dir=$(dirname "$(grep '/libkelvoracim\.so$' <<<"$files")")
[ -d "$root$module_dir" ] || fail "erasing removed $module_dir, which the package does not own"
echo "$name ok: scriptlets, Requires, install, upgrade and erase in a Debian 11 root"
