#!/usr/bin/env bash
# Checks the .deb's maintainer scripts, unpacked from the package with
# dpkg-deb -x and -e and run as dpkg runs them for an installation into
# another root (DPKG_ROOT), against stand-in broker tools (broker_standin.sh):
# configure registers, remove unregisters, upgrades and the other steps
# leave the broker alone, and no broker ever fails the package step. A whole
# install, remove and purge leaves no file of ours behind.
# Usage: check_maintainer_scripts.sh <package-dir>   (as check_install.sh left
#        it; names and places: see standins.sh)
set -euo pipefail
deb=$(ls "$1"/*.deb)
source "$(dirname "$0")/standins.sh"

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
standins_setup "$work"
root=$work/root control=$work/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"
installed_under "$root$KELVORA_DEB_PREFIX"
for step in postinst prerm postrm; do
  [ -x "$control/$step" ] || fail "the package has no executable $step"
  "$dash" -n "$control/$step" || fail "$step does not parse as a POSIX shell script"
done

invoke() { local step=$1; shift; DPKG_ROOT=$root "$control/$step" "$@"; }

run_cases <<'EOF'
# name                                    | on PATH      | preparations                   | arguments           | exit | checks               | output holds
configure registers with sfcb             | sfcb         | -                              | postinst configure  | 0    | sfcb_registered      | -
configure registers with OpenPegasus      | pegasus      | -                              | postinst configure  | 0    | pegasus_registered   | -
configure of an upgrade registers again   | sfcb         | sfcb_holds_older_version       | postinst configure 1.0.0 | 0 | sfcb_registered     | -
configure of an upgrade replaces OpenPegasus's registration | pegasus | pegasus_holds_older_version | postinst configure 1.0.0 | 0 | pegasus_registered | -
configure, no broker: one line            | -            | -                              | postinst configure  | 0    | unchanged one_line   | kelvoracim-register
configure, both brokers: one line         | sfcb pegasus | -                              | postinst configure  | 0    | unchanged one_line   | kelvoracim-register
configure, sfcb without the schema        | sfcb         | sfcb_without_schema            | postinst configure  | 0    | unchanged            | put the DMTF CIM schema
configure, sfcb refuses                   | sfcb         | sfcbrepos_failing              | postinst configure  | 0    | -                    | sfcbrepos failed
configure, OpenPegasus not running        | pegasus      | pegasus_down                   | postinst configure  | 0    | unchanged            | Cannot connect to CIM Server
configure, namespace without the schema   | pegasus      | pegasus_without_schema         | postinst configure  | 0    | unchanged            | DMTF schema
abort-remove registers again              | sfcb         | -                              | postinst abort-remove | 0  | sfcb_registered      | -
abort-upgrade leaves the broker alone     | sfcb         | sfcb_registered_first          | postinst abort-upgrade 1.0.1 | 0 | unchanged only_queries | -
remove unregisters from sfcb              | sfcb         | sfcb_registered_first          | prerm remove        | 0    | sfcb_unregistered    | -
remove unregisters from OpenPegasus       | pegasus      | pegasus_registered_first       | prerm remove        | 0    | pegasus_unregistered | -
remove, nothing registered                | pegasus      | -                              | prerm remove        | 0    | pegasus_unregistered | was not registered
remove, OpenPegasus not running           | pegasus      | pegasus_registered_first pegasus_down | prerm remove | 0    | unchanged no_advice_to_run_the_script | finish with OpenPegasus's own commands: cimprovider -r -m
remove, sfcb refuses                      | sfcb         | sfcb_registered_first sfcbrepos_failing | prerm remove | 0   | no_advice_to_run_the_script | finish with sfcb's own commands: sfcbunstage
remove, no broker: one line               | -            | -                              | prerm remove        | 0    | one_line no_advice_to_run_the_script | for sfcb: sfcbunstage
remove, both brokers: one line            | sfcb pegasus | sfcb_registered_first          | prerm remove        | 0    | unchanged one_line no_advice_to_run_the_script | for OpenPegasus: cimprovider -r -m
upgrade keeps the registration            | sfcb         | sfcb_registered_first          | prerm upgrade 1.0.1 | 0    | unchanged only_queries | -
failed-upgrade keeps it                   | sfcb         | sfcb_registered_first          | prerm failed-upgrade 1.0.1 | 0 | unchanged only_queries | -
deconfigure keeps it                      | sfcb         | sfcb_registered_first          | prerm deconfigure in-favour other 1.0 | 0 | unchanged only_queries | -
EOF

# Install, remove (the package's files go, as dpkg removes them) and purge.
fresh_brokers
PATH=$(broker_path sfcb) DPKG_ROOT=$root "$control/postinst" configure >/dev/null
sfcb_registered || fail "installing did not register"
PATH=$(broker_path sfcb) DPKG_ROOT=$root "$control/prerm" remove >/dev/null
dpkg-deb -c "$deb" | awk 'substr($1, 1, 1) != "d" { print $6 }' | while read -r file; do rm "$root/$file"; done
for step in remove purge; do
  PATH=$(broker_path sfcb) DPKG_ROOT=$root "$control/postrm" "$step" || fail "postrm $step failed"
done
left=$(find "$root" ! -type d)
[ -z "$left" ] || fail "a purge left files of ours: $left"
sfcb_unregistered || fail "a purge left the provider in the broker"
echo "maintainer scripts ok"
