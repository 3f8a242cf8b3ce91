#!/usr/bin/env bash
# Checks the .deb with lintian, as a distribution would: no error and no
# warning (informational tags and the package's own overrides allowed).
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
echo "lintian ok: $(basename "$deb")"
