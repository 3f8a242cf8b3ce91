#!/usr/bin/env bash
# Checks the packages' maintainer scripts, taken from the packages (the .deb's
# postinst, prerm and postrm; the RPM's post and preun, here rpm-post and
# rpm-preun), run against stand-in broker tools (broker_standin.sh) as on a
# host with the package installed: in a mount namespace of their own, whose
# /usr shows the package's files over this host's, so nothing outside the
# test changes (the package's state directory lies in the test too).
# Installing registers, removing (an RPM erase) unregisters, upgrades and the
# other steps leave the broker alone, and no broker ever fails the package
# step; once the package's files are gone, OpenPegasus still stops and
# starts. Purging (an RPM erase) removes the package's state. With DPKG_ROOT
# naming another root (dpkg running the scripts outside it), no broker
# changes and one line says to register inside that root, and a purge removes
# the state in that root. A whole install, remove and purge leaves no file of
# ours behind. Sequences of install, upgrade (from 1.0.0 too), remove, purge
# and reinstall, done to a host's /usr as dpkg does them (the module's
# directory deleted when it is left empty), leave OpenPegasus stopping and
# starting, with every providerDir entry the host had. This host's own copies
# of the module's directories are hidden from every view.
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
# As the installed script sees its module and its state; the state's parent
# directory (/var/lib) is the test's own in the package's view.
installed_module_dir=$KELVORA_DEB_PREFIX/$KELVORA_PROVIDER_DIR
case $KELVORA_RPM_PROVIDER_DIR in
  /*) rpm_module_dir=$KELVORA_RPM_PROVIDER_DIR ;;
  *) rpm_module_dir=$KELVORA_DEB_PREFIX/$KELVORA_RPM_PROVIDER_DIR ;;
esac
state_parent=/${KELVORA_STATE_DIR%/*}
mkdir "$work/state-parent"
state_dir=$work/state-parent/${KELVORA_STATE_DIR##*/}

# Runs <command> with <tree>'s /usr laid over this host's and the test's
# state parent over the host's, in a mount namespace of its own. The tools
# come by their paths: PATH holds stand-ins.
unshare=$(type -P unshare) mount=$(type -P mount) env=$(type -P env)
"$unshare" --mount -- "$mount" -t overlay kelvoracim -o "lowerdir=$deb_tree/usr:/usr" /usr 2>/dev/null ||
  { echo "skipped: laying the package over /usr in a mount namespace of its own needs root and overlayfs"; exit 77; }
hide=$work/hide
for dir in "$installed_module_dir" "$rpm_module_dir"; do
  case $dir in /usr/*) ;; *) continue ;; esac
  [ ! -e "$hide$dir" ] || continue # both packages' directory (a 32-bit build)
  mkdir -p "$hide${dir%/*}"
  mknod "$hide$dir" c 0 0 2>/dev/null ||
    { echo "skipped: hiding this host's $dir needs an overlay whiteout (mknod c 0 0)"; exit 77; }
done
mkdir -p "$hide/usr" "$work/gone/usr"
in_package() { # <tree> <command...>
  "$unshare" --mount -- "$dash" -c '"$1" -t overlay kelvoracim -o "lowerdir=$2/usr:$3/usr:/usr" /usr &&
    "$1" --bind "$4" "$5" && shift 5 && exec "$@"' \
    in_package "$mount" "$1" "$hide" "$work/state-parent" "$state_parent" "${@:2}"
}
# Once the package's files and its module directory are gone, as dpkg removes
# them, the server stops (when it runs) and starts.
pegasus_stops_and_starts() {
  local output
  output=$(cd "$pegasus/wd" && PATH=$(broker_path pegasus) in_package "$work/gone" "$dash" -c \
    '[ ! -f "$1/running" ] || cimserver -s && cimserver' stops_and_starts "$pegasus" 2>&1) ||
    { echo "without $module_dir the server does not stop and start: $output"; return 1; }
}
# Registered by the RPM's script, whose module lies in the RPM's own directory.
pegasus_registered_by_rpm() {
  module_dir=$rpm_module_dir
  registered_leaves "$module_dir:$other_dir"
  unregistered_leaves "$other_dir"
  PATH=$(broker_path pegasus) in_package "$rpm_tree" "$dash" "$KELVORA_DEB_PREFIX/$KELVORA_REGISTER" pegasus \
    >/dev/null </dev/null || fail "registering with OpenPegasus by the RPM's script failed"
}
# The package's state inside another root, as an image builder's.
other_root=$work/image
state_in_other_root() { mkdir -p "$other_root/$KELVORA_STATE_DIR" && : >"$other_root/$KELVORA_STATE_DIR/record"; }
no_state_in_other_root() {
  [ ! -e "$other_root/$KELVORA_STATE_DIR" ] || { echo "the package's state in $other_root is left"; return 1; }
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

run_cases <<EOF
# name                                    | on PATH      | preparations                   | arguments           | exit | checks               | output holds
configure registers with sfcb             | sfcb         | -                              | postinst configure  | 0    | sfcb_registered      | -
configure registers with OpenPegasus      | pegasus      | -                              | postinst configure  | 0    | pegasus_registered added_to_both_recorded | -
configure of an upgrade registers again   | sfcb         | sfcb_holds_older_version       | postinst configure 1.0.0 | 0 | sfcb_registered     | -
configure of an upgrade replaces OpenPegasus's registration | pegasus | pegasus_holds_older_version | postinst configure 1.0.0 | 0 | pegasus_registered added_to_both_recorded | -
configure, no broker: one line            | -            | -                              | postinst configure  | 0    | unchanged one_line   | kelvoracim-register
configure, both brokers: one line         | sfcb pegasus | -                              | postinst configure  | 0    | unchanged one_line   | kelvoracim-register
configure, sfcb without the schema        | sfcb         | sfcb_without_schema            | postinst configure  | 0    | unchanged            | put the DMTF CIM schema
configure, sfcb refuses                   | sfcb         | sfcbrepos_failing              | postinst configure  | 0    | -                    | sfcbrepos failed
configure, OpenPegasus not running        | pegasus      | pegasus_down                   | postinst configure  | 0    | unchanged no_state   | Cannot connect to CIM Server
configure, namespace without the schema   | pegasus      | pegasus_without_schema         | postinst configure  | 0    | unchanged            | DMTF schema
abort-remove registers again              | sfcb         | -                              | postinst abort-remove | 0  | sfcb_registered      | -
abort-upgrade leaves the broker alone     | sfcb         | sfcb_registered_first          | postinst abort-upgrade 1.0.1 | 0 | unchanged only_queries | -
remove unregisters from sfcb              | sfcb         | sfcb_registered_first          | prerm remove        | 0    | sfcb_unregistered no_advice_to_run_the_script | restart sfcbd
remove unregisters from OpenPegasus       | pegasus      | pegasus_registered_first       | prerm remove        | 0    | pegasus_unregistered no_state pegasus_stops_and_starts | -
remove keeps the host's own providerDir entry | pegasus  | pegasus_provider_dir_current pegasus_registered_first | prerm remove | 0 | pegasus_unregistered entry_kept_recorded | the entry stays
remove, nothing registered                | pegasus      | -                              | prerm remove        | 0    | pegasus_unregistered | was not registered
remove, OpenPegasus not running           | pegasus      | pegasus_registered_first pegasus_down | prerm remove | 0    | provider_dir_unregistered no_state no_advice_to_run_the_script pegasus_stops_and_starts | finish with OpenPegasus's own commands: cimprovider -r -m
remove, sfcb refuses                      | sfcb         | sfcb_registered_first sfcbrepos_failing | prerm remove | 0   | no_advice_to_run_the_script | finish with sfcb's own commands: sfcbunstage
remove, no broker: one line               | -            | -                              | prerm remove        | 0    | one_line no_advice_to_run_the_script | for sfcb: sfcbunstage
remove, both brokers: one line            | sfcb pegasus | sfcb_registered_first          | prerm remove        | 0    | unchanged one_line no_advice_to_run_the_script | for OpenPegasus: cimprovider -r -m
upgrade keeps the registration            | sfcb         | sfcb_registered_first          | prerm upgrade 1.0.1 | 0    | unchanged only_queries | -
failed-upgrade keeps it                   | sfcb         | sfcb_registered_first          | prerm failed-upgrade 1.0.1 | 0 | unchanged only_queries | -
deconfigure keeps it                      | sfcb         | sfcb_registered_first          | prerm deconfigure in-favour other 1.0 | 0 | unchanged only_queries | -
postrm remove keeps the package's state   | pegasus      | pegasus_registered_first       | postrm remove       | 0    | unchanged added_to_both_recorded | -
purge removes the package's state         | pegasus      | pegasus_registered_first       | postrm purge        | 0    | no_state | -
# dpkg --root with chrootless scripts: this host's broker is not the root's.
another root: configure leaves the broker | sfcb         | -                              | DPKG_ROOT=/srv/image postinst configure | 0 | unchanged one_line | run kelvoracim-register inside that root
another root: remove leaves the broker    | pegasus      | pegasus_registered_first       | DPKG_ROOT=/srv/image prerm remove | 0 | unchanged one_line | run kelvoracim-register --unregister inside that root
another root: purge removes the state there | pegasus    | pegasus_registered_first state_in_other_root | DPKG_ROOT=$other_root postrm purge | 0 | unchanged added_to_both_recorded no_state_in_other_root | -
DPKG_ROOT / is this host                  | sfcb         | -                              | DPKG_ROOT=/ postinst configure | 0 | sfcb_registered  | -
# rpm: post gets 1 on an install, 2 on an upgrade; preun 0 on an erase, 1 on an upgrade.
rpm install registers                     | sfcb         | -                              | rpm-post 1          | 0    | sfcb_registered      | -
rpm upgrade registers again               | sfcb         | sfcb_registered_first          | rpm-post 2          | 0    | sfcb_registered      | -
rpm install, no broker: one line          | -            | -                              | rpm-post 1          | 0    | unchanged one_line   | kelvoracim-register
rpm install, OpenPegasus not running      | pegasus      | pegasus_down                   | rpm-post 1          | 0    | unchanged            | Cannot connect to CIM Server
rpm erase unregisters                     | sfcb         | sfcb_registered_first          | rpm-preun 0         | 0    | sfcb_unregistered    | -
rpm erase unregisters from OpenPegasus and removes the state | pegasus | pegasus_registered_by_rpm | rpm-preun 0 | 0  | pegasus_unregistered no_state pegasus_stops_and_starts | -
rpm erase removes the state a failed unregistering left | pegasus | pegasus_registered_by_rpm pegasus_down cimconfig_failing | rpm-preun 0 | 0 | no_state | cimconfig failed
rpm upgrade keeps the registration        | sfcb         | sfcb_registered_first          | rpm-preun 1         | 0    | unchanged only_queries | -
EOF

# Install, remove (the package's files go, as dpkg removes them) and purge,
# with each broker.
for broker in sfcb pegasus; do
  fresh_brokers
  PATH=$(broker_path $broker) invoke postinst configure >/dev/null
  problem=$(${broker}_registered) || fail "installing did not register with $broker: $problem"
  PATH=$(broker_path $broker) invoke prerm remove >/dev/null
  rm -rf "$work/removed" && cp -a "$deb_tree" "$work/removed"
  dpkg-deb -c "$deb" | awk 'substr($1, 1, 1) != "d" { print $6 }' | while read -r file; do rm "$work/removed/$file"; done
  for step in remove purge; do
    PATH=$(broker_path $broker) in_package "$work/removed" "$scripts/postrm" "$step" || fail "postrm $step failed"
  done
  left=$(find "$work/removed" ! -type d)
  [ -z "$left" ] || fail "a purge left files of ours: $left"
  problem=$(no_state) || fail "a purge left state: $problem"
  problem=$(${broker}_unregistered) || fail "a purge left the provider in $broker: $problem"
done
problem=$(pegasus_stops_and_starts) || fail "after the package's removal: $problem"

# --- Sequences of package steps on a host of its own --------------------------
# The host's /usr: this host's with the module's directories hidden, and the
# test's layer of changes, in which the steps install and delete files as dpkg
# does. The server runs with the other provider's directory in providerDir.
in_host() { # <command...>
  "$unshare" --mount -- "$dash" -c '"$1" -t overlay kelvoracim -o "lowerdir=$2/usr:/usr,upperdir=$3,workdir=$4" /usr &&
    "$1" --bind "$5" "$6" && shift 6 && exec "$@"' \
    in_host "$mount" "$hide" "$work/host/upper" "$work/host/work" "$work/state-parent" "$state_parent" "$@"
}
host_step() { PATH=$(broker_path pegasus) in_host "$@" </dev/null >>"$work/host/log" 2>&1; }
install() { # [<version upgraded from>]
  host_step cp -a "$deb_tree/usr/." /usr/ && host_step "$scripts/postinst" configure "$@"
}
upgrade_from_1_0_0() { install 1.0.0; }
# As dpkg -r: prerm, then the package's files, then each of its directories
# that is left empty, deepest first, then postrm.
remove() {
  host_step "$scripts/prerm" remove
  dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | LC_ALL=C sort -r >"$work/host/files"
  host_step "$dash" -c 'while read -r path; do
      if [ -d "$path" ]; then rmdir "$path" 2>/dev/null || :; else rm -f "$path"; fi
    done <"$1"' remove "$work/host/files"
  host_step "$scripts/postrm" remove
}
purge() { host_step "$scripts/postrm" purge; }
stop() { (cd "$pegasus/wd" && host_step cimserver -s); }
# The host before the package: its own empty module directory in providerDir.
host_lists_module_dir() {
  host_step mkdir -p "$installed_module_dir"
  set_provider_dir "$other_dir:$installed_module_dir" "$other_dir:$installed_module_dir"
}
# Registered by 1.0.0, which put the directory first into both values and
# recorded nothing.
host_registered_by_1_0_0() {
  install && set_provider_dir "$installed_module_dir:$other_dir" "$installed_module_dir:$other_dir" &&
    rm -rf "$state_dir"
}
# Every entry the host had (both values as they were before the sequence) is
# in both values, and the server stops and starts with them.
host_entries_kept() { # <planned before> <current before>
  local planned current entry output
  planned=$(cat "$pegasus/providerDir.planned" 2>/dev/null || echo lib)
  current=$(cat "$pegasus/providerDir" 2>/dev/null || echo lib)
  for entry in $(tr : ' ' <<<"$1"); do [[ :$planned: = *:"$entry":* ]] || echo "planned lost $entry"; done
  [ ! -f "$pegasus/running" ] ||
    for entry in $(tr : ' ' <<<"$2"); do [[ :$current: = *:"$entry":* ]] || echo "current lost $entry"; done
  output=$(cd "$pegasus/wd" && PATH=$(broker_path pegasus) in_host "$dash" -c \
    '[ ! -f "$1/running" ] || cimserver -s && cimserver' stops_and_starts "$pegasus" 2>&1) ||
    echo "the server does not stop and start (planned '$planned', current '$current'): $output"
}

# name | preparations | steps | whether both values end as they were
sequences=(
  "install, remove, purge | - | install remove purge | exact"
  "install, remove, reinstall, remove, purge | - | install remove install remove purge | exact"
  "install, purge, reinstall | - | install remove purge install | -"
  "the server stopped at the removal | - | install stop remove purge | exact"
  "the host's own empty module directory listed | host_lists_module_dir | install remove purge | exact"
  "the host's entry, removed and reinstalled twice | host_lists_module_dir | install remove install remove purge | exact"
  "a 1.0.0 host upgraded, removed, purged | host_registered_by_1_0_0 | upgrade_from_1_0_0 remove purge | -"
)
failed=0
for sequence in "${sequences[@]}"; do
  IFS='|' read -r name prepare steps exact <<<"$sequence"
  fresh_brokers
  module_dir=$installed_module_dir
  rm -rf "$work/host" && mkdir -p "$work/host/upper" "$work/host/work"
  planned_before=$(cat "$pegasus/providerDir.planned") current_before=$(cat "$pegasus/providerDir")
  for step in $prepare; do [ "$step" = - ] || "$step" || fail "$name: $step failed"; done
  [[ $prepare != *host_lists_module_dir* ]] ||
    planned_before=$(cat "$pegasus/providerDir.planned") current_before=$(cat "$pegasus/providerDir")
  for step in $steps; do "$step" || fail "$name: $step failed:"$'\n'"$(cat "$work/host/log")"; done
  problems=$(host_entries_kept "$planned_before" "$current_before")
  if [ "$(trim "$exact")" = exact ]; then
    problems+=$(provider_dir_is "$planned_before" "$current_before")
  fi
  if [ -n "$problems" ]; then
    failed=$((failed + 1))
    printf 'FAIL: %s\n%s\n  steps run:\n%s\n' "$(trim "$name")" "$problems" "$(cat "$work/host/log")" >&2
  fi
done
[ "$failed" = 0 ] || fail "$failed sequences failed"
echo "maintainer scripts ok"
