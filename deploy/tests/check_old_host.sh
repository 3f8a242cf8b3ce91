#!/usr/bin/env bash
# Checks the .deb on Debian 11 (glibc 2.31), older than the build machine: in
# a copy of a minimal root of it, the package installs with dpkg -i (its
# postinst finds no broker, says so in one line and succeeds), the installed
# module's every library and symbol resolves (ldd -r), dpkg -r removes the
# package's files but its conffiles (an operator's settings), and dpkg -P
# those too. The module's directory goes with them, but for the package's
# state saying that OpenPegasus's providerDir may still name it (as
# kelvoracim-register leaves it): then it is there after dpkg -r and dpkg -P,
# and the state is gone.
# Usage: check_old_host.sh <package-dir> <state-dir>   (as check_install.sh
#        left it; the package's state, relative to the root)
set -euo pipefail
deb=$(ls "$1"/*.deb) state_dir=$2
here=$(dirname "$0")
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$here/old_root.sh"
if [ -n "${KELVORA_SANITIZE:-}" ]; then
  skip "a sanitized build ($KELVORA_SANITIZE) needs sanitizer runtimes that Debian 11 does not have"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
old_root_copy "$root"
cp "$deb" "$root/tmp/kelvoracim.deb"
package=$(dpkg-deb -f "$deb" Package)
module=$(dpkg-deb -c "$deb" | awk '$6 ~ /\/libkelvoracim\.so$/ { print substr($6, 2) }')
[ -n "$module" ] || fail "$(basename "$deb") holds no libkelvoracim.so"

output=$(in_root "$root" dpkg -i /tmp/kelvoracim.deb 2>&1) || fail "dpkg -i failed:"$'\n'"$output"
notes=$(grep '^kelvoracim' <<<"$output" || true)
[ -n "$notes" ] && [ "$(wc -l <<<"$notes")" = 1 ] ||
  fail "the postinst did not say in one line that it found no broker:"$'\n'"$output"
[ -f "$root$module" ] || fail "dpkg -i did not install $module"

resolved=$(in_root "$root" ldd -r "$module" 2>&1) || fail "ldd -r $module failed:"$'\n'"$resolved"
! grep -Ei 'not found|undefined symbol' <<<"$resolved" >/dev/null ||
  fail "the module does not load on Debian 11:"$'\n'"$resolved"

left_of_package() {
  dpkg-deb -c "$deb" | awk 'substr($1, 1, 1) != "d" { print substr($6, 2) }' |
    while read -r file; do [ ! -e "$root$file" ] && [ ! -L "$root$file" ] || echo "$file"; done
}
conffiles=$(dpkg-deb -I "$deb" conffiles)
output=$(in_root "$root" dpkg -r "$package" 2>&1) || fail "dpkg -r failed:"$'\n'"$output"
left=$(left_of_package)
[ "$left" = "$conffiles" ] || fail "dpkg -r left: $left (expected the conffiles alone: $conffiles)"
module_dir=${module%/*}
[ ! -e "$root$module_dir" ] || fail "dpkg -r left $module_dir, which it owned empty"
output=$(in_root "$root" dpkg -P "$package" 2>&1) || fail "dpkg -P failed:"$'\n'"$output"
left=$(left_of_package)
[ -z "$left" ] || fail "dpkg -P left: $left"

# Once more, with the package's state as kelvoracim-register leaves it while
# providerDir names the module's directory.
output=$(in_root "$root" dpkg -i /tmp/kelvoracim.deb 2>&1) || fail "dpkg -i again failed:"$'\n'"$output"
mkdir -p "$root/$state_dir" && echo "$module_dir" >"$root/$state_dir/pegasus-kept-entry"
output=$(in_root "$root" dpkg -r "$package" 2>&1) || fail "dpkg -r failed:"$'\n'"$output"
[ -d "$root$module_dir" ] || fail "dpkg -r left no $module_dir, which providerDir names"
output=$(in_root "$root" dpkg -P "$package" 2>&1) || fail "dpkg -P failed:"$'\n'"$output"
[ -d "$root$module_dir" ] && [ ! -e "$root/$state_dir" ] ||
  fail "dpkg -P did not keep $module_dir and remove the package's state"
echo "Debian 11: dpkg -i, ldd -r, dpkg -r and dpkg -P ok for $(basename "$deb")"
