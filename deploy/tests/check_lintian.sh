#!/usr/bin/env bash
# Checks the .deb with lintian, as a distribution would: no error and no
# warning (informational tags and the package's own overrides allowed). And
# what lintian leaves alone: the changelog's latest entry is this version.
# Usage: check_lintian.sh <package-dir>   (as check_install.sh left it)
set -euo pipefail
deb=$(ls "$1"/*.deb)
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
# lintian's exit status: 0 clean, 1 errors found, anything else its own failure.
status=0
output=$(lintian --tag-display-limit 0 "$deb" 2>&1) || status=$?
output=$(grep -v '^running with root privileges' <<<"$output" || true)
[ -z "$output" ] || echo "$output"
[ "$status" -le 1 ] || fail "lintian itself failed (exit status $status)"
! grep -E '^[EW]: ' <<<"$output" >/dev/null || fail "lintian reports errors or warnings on $(basename "$deb")"

version=$(dpkg-deb -f "$deb" Version)
latest=$(dpkg-deb --fsys-tarfile "$deb" | tar xO ./usr/share/doc/kelvoracim/changelog.gz | gzip -dc |
         sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')
[ "$latest" = "$version" ] || fail "the changelog's latest entry is $latest, the package $version: add an entry (deploy/debian/changelog)"
echo "lintian ok: $(basename "$deb"), changelog at $version"
