#!/usr/bin/env bash
# Checks the packages' maintainer scripts, taken from the packages (the .deb's
# postinst, prerm and postrm; the RPM's post and preun, here rpm-post and
# rpm-preun), run against stand-in broker tools (broker_standin.sh) as on a
# host with the package installed: in a mount namespace of their own, whose
# /usr shows the package's files over this host's, so nothing outside the
# test changes. Installing registers, removing (an RPM erase) unregisters,
# upgrades and the other steps leave the broker alone, and no broker ever
# fails the package step. With DPKG_ROOT naming another root (dpkg running
# the scripts outside it), no broker changes and one line says to register
# inside that root. A whole install, remove and purge leaves no file of ours
# behind.
# Usage: check_maintainer_scripts.sh <package-dir>   (as check_install.sh left
#        it; names and places: see standins.sh)
set -euo pipefail
deb=$(ls "$1"/*.deb) rpm=$(ls "$1"/*.rpm)
source "$(dirname "$0")/standins.sh"

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
standins_setup "$work"
deb_tree=$work/deb rpm_tree=$work/rpm scripts=$work/scripts
mkdir "$rpm_tree" "$scripts"
dpkg-deb -x "$deb" "$deb_tree"
dpkg-deb -e "$deb" "$work/control"
rpm2archive - <"$rpm" | tar xz -C "$rpm_tree"
cp "$work/control"/{postinst,prerm,postrm} "$scripts/"
rpm -qp --qf '%{POSTIN}' "$rpm" >"$scripts/rpm-post"
rpm -qp --qf '%{PREUN}' "$rpm" >"$scripts/rpm-preun"
chmod +x "$scripts"/rpm-*
for step in postinst prerm postrm rpm-post rpm-preun; do
  [ -x "$scripts/$step" ] || fail "the packages have no executable $step"
  "$dash" -n "$scripts/$step" || fail "$step does not parse as a POSIX shell script"
done
KELVORA_PROVIDER_DIR=$KELVORA_RPM_PROVIDER_DIR installed_under "$rpm_tree$KELVORA_DEB_PREFIX"
installed_under "$deb_tree$KELVORA_DEB_PREFIX"
# As the installed script sees its module.
module_dir=$KELVORA_DEB_PREFIX/$KELVORA_PROVIDER_DIR

# Runs <command> with <tree>'s /usr laid over this host's, in a mount
# namespace of its own. The tools come by their paths: PATH holds stand-ins.
unshare=$(type -P unshare) mount=$(type -P mount) env=$(type -P env)
"$unshare" --mount -- "$mount" -t overlay kelvoracim -o "lowerdir=$deb_tree/usr:/usr" /usr 2>/dev/null ||
  { echo "skipped: laying the package over /usr in a mount namespace of its own needs root and overlayfs"; exit 77; }
in_package() { # <tree> <command...>
  "$unshare" --mount -- "$dash" -c '"$1" -t overlay kelvoracim -o "lowerdir=$2/usr:/usr" /usr && shift 2 && exec "$@"' \
    in_package "$mount" "$@"
}
# The preparations register as the installed script would, in the package's view.
script_command() { in_package "$deb_tree" "$dash" "$KELVORA_DEB_PREFIX/$KELVORA_REGISTER" "$@"; }
# A row's arguments: [NAME=value...] <script> <its arguments...>
invoke() {
  local assignments=() step tree=$deb_tree
  while [[ $1 = *=* ]]; do assignments+=("$1"); shift; done
  step=$1
  shift
  [[ $step != rpm-* ]] || tree=$rpm_tree
  in_package "$tree" "$env" ${assignments[@]+"${assignments[@]}"} "$scripts/$step" "$@"
}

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
# dpkg --root with chrootless scripts: this host's broker is not the root's.
another root: configure leaves the broker | sfcb         | -                              | DPKG_ROOT=/srv/image postinst configure | 0 | unchanged one_line | run kelvoracim-register inside that root
another root: remove leaves the broker    | pegasus      | pegasus_registered_first       | DPKG_ROOT=/srv/image prerm remove | 0 | unchanged one_line | run kelvoracim-register --unregister inside that root
DPKG_ROOT / is this host                  | sfcb         | -                              | DPKG_ROOT=/ postinst configure | 0 | sfcb_registered  | -
# rpm: post gets 1 on an install, 2 on an upgrade; preun 0 on an erase, 1 on an upgrade.
rpm install registers                     | sfcb         | -                              | rpm-post 1          | 0    | sfcb_registered      | -
rpm upgrade registers again               | sfcb         | sfcb_registered_first          | rpm-post 2          | 0    | sfcb_registered      | -
rpm install, no broker: one line          | -            | -                              | rpm-post 1          | 0    | unchanged one_line   | kelvoracim-register
rpm install, OpenPegasus not running      | pegasus      | pegasus_down                   | rpm-post 1          | 0    | unchanged            | Cannot connect to CIM Server
rpm erase unregisters                     | sfcb         | sfcb_registered_first          | rpm-preun 0         | 0    | sfcb_unregistered    | -
rpm upgrade keeps the registration        | sfcb         | sfcb_registered_first          | rpm-preun 1         | 0    | unchanged only_queries | -
EOF

# Install, remove (the package's files go, as dpkg removes them) and purge.
fresh_brokers
PATH=$(broker_path sfcb) invoke postinst configure >/dev/null
sfcb_registered || fail "installing did not register"
PATH=$(broker_path sfcb) invoke prerm remove >/dev/null
dpkg-deb -c "$deb" | awk 'substr($1, 1, 1) != "d" { print $6 }' | while read -r file; do rm "$deb_tree/$file"; done
for step in remove purge; do
  PATH=$(broker_path sfcb) invoke postrm "$step" || fail "postrm $step failed"
done
left=$(find "$deb_tree" ! -type d)
[ -z "$left" ] || fail "a purge left files of ours: $left"
sfcb_unregistered || fail "a purge left the provider in the broker"
echo "maintainer scripts ok"
