#!/usr/bin/env bash
# Checks kelvoracim-register status, as `cmake --install` lays it out, against
# the stand-in brokers in each state: not registered, registered and not yet
# loaded, working (a load record in the log, GPUs of the driver simulator at
# the real device paths, the settings file and a broker process's
# environment), and a module that cannot load; openwsman's file mapped or
# not. Every row checks that status changed nothing: the brokers' state, the
# installed tree, and what the simulated driver saw (read-only opens, no
# request).
# Usage: check_status.sh <build-dir> <driver simulator library>   (names and places: see standins.sh)
set -euo pipefail
build=$1 simulator=$2
source "$(dirname "$0")/standins.sh"

work=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/kelvora [status].XXXXXX")" && pwd -P)
processes=()
trap 'for pid in "${processes[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
standins_setup "$work"
# What status uses beyond what registering does.
for program in id ldd; do ln -s "$(type -P "$program")" "$path_dirs/base/$program"; done
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --component provider >/dev/null
installed_under "$work/stage/usr"
root=$work/stage
module=$module_dir/$KELVORA_MODULE_FILE
cp -a "$module_dir" "$work/module-dir"

# The texts status looks for are the module's own.
for text in "kelvora_cim: version %s loaded: " "loaded: no GPU answered" $KELVORA_SETTING_NAMES; do
  grep -qF -- "$text" "$module" || fail "the module holds no '$text', which status looks for"
done

# The driver simulator stands in at the real device paths, where it can be
# preloaded into the shell alone: a sanitizer's runtime would have to come
# first in every program the script runs, and a 32-bit build's simulator
# does not load into a 64-bit shell. There the device files are the host's.
gpus=$work/gpus
simulated=no
[ -n "$(LD_PRELOAD=$simulator "$dash" -c : 2>&1)" ] || simulated=yes
invoke() {
  if [ "$simulated" = yes ]; then
    VMGFX_SIM_DIR=$gpus LD_PRELOAD=$simulator "$dash" "$script" "$@"
  else
    "$dash" "$script" "$@"
  fi
}

# Broker processes, each a program of that name with settings in its
# environment, running through the whole test.
start_process() { # <name> <NAME=value>...
  local name=$1
  shift
  ln -s "$(type -P sleep)" "$work/$name"
  env -i "$@" "$work/$name" 3600 &
  processes+=($!)
}
start_process sfcbd KELVORA_MODIFY_VFNUM=1
sfcbd_pid=${processes[0]}
start_process cimprovagt KELVORA_VF_CHANGE_PRINCIPALS=alice KELVORA_REFRESH_SECONDS=5
cimprovagt_pid=${processes[1]}

# --- Preparations a row names ------------------------------------------------
# Each row starts with no GPU, no log and no settings file.
fresh_host() {
  rm -rf "$gpus" "$root/var/log" "${settings_file%/*}" "$module_dir"
  [ ! -d "$root/etc" ] || chmod go-w "$root/etc"
  cp -a "$work/module-dir" "$module_dir"
  mkdir -p "$gpus"
  : >"$gpus/events.log"
}
settings_file=$root/$KELVORA_SETTINGS_FILE_IN_ROOT
logged() { # <ident> <text after "kelvora_cim: version X loaded: ">
  mkdir -p "$root/var/log"
  printf '2025-01-04T17:06:01.000000+00:00 host %s: kelvora_cim: version %s loaded: %s\n' \
    "$1" "$KELVORA_VERSION" "$2" >>"$root/var/log/syslog"
}
log_without_record() { mkdir -p "$root/var/log"; echo '2025-01-04T17:06:00.000000+00:00 host sfcb[12]: started' >"$root/var/log/syslog"; }
sfcb_loaded() {
  logged sfcbd "GPUs answering: 1"
  logged cimprovagt "GPUs answering: 2" # another broker's, not sfcb's
}
sfcb_loaded_without_gpus() { logged sfcbd "no GPU answered at /dev/vmgfx32../dev/vmgfx39"; }
pegasus_loaded() { logged cimprovagt "GPUs answering: 1"; }
# /dev/vmgfx32 answers, /dev/vmgfx33 is busy.
gpus_present() {
  head -c 1498 /dev/zero >"$gpus/vmgfx32.record"
  cp "$gpus/vmgfx32.record" "$gpus/vmgfx33.record"
  : >"$gpus/vmgfx32.conf"
  echo open_errno=16 >"$gpus/vmgfx33.conf"
}
settings_in_file() {
  mkdir -p "${settings_file%/*}"
  printf '%s\n' '# the provider settings' 'KELVORA_MODIFY_VFNUM=0' 'KELVORA_REFRESH_SECONDS=30' >"$settings_file"
}
settings_writable_by_group() { settings_in_file; chmod g+w "$settings_file"; }
settings_dir_above_writable() { settings_in_file; chmod o+w "$root/etc"; }
settings_with_mistakes() { settings_in_file; printf '%s\n' 'KELVORA_REFRESH_SECONDS=60' 'REFRESH=1' >>"$settings_file"; }
working_sfcb() { sfcb_registered_first; sfcb_loaded; gpus_present; settings_in_file; }
working_pegasus() { pegasus_registered_first; pegasus_loaded; gpus_present; settings_in_file; }
sfcb_other_version_staged() {
  sfcb_registered_first
  echo '// another version' >>"$sfcb/regs/${sfcb_reg##*/}"
}
# The module needs a library that is gone: one made for it, then removed.
module_library_gone() {
  local lib=$work/lib compiler
  compiler=$(command -v cc || command -v c++) || fail "no compiler to make a module that needs a library"
  mkdir -p "$lib"
  echo 'int kelvora_gone(void) { return 0; }' | "$compiler" -shared -fPIC -x c -o "$lib/libkelvoragone.so" -
  rm -f "$module"
  echo 'int kelvora_gone(void); int f(void) { return kelvora_gone(); }' |
    "$compiler" -shared -fPIC -x c -o "$module" - -Wl,--no-as-needed -L"$lib" -lkelvoragone
  rm -r "$lib"
}
module_not_elf() { rm -f "$module"; echo 'not a module' >"$module"; }
# The operator planned a providerDir without the module's directory.
pegasus_planned_without_module() {
  pegasus_registered_first
  echo "$other_dir" >"$pegasus/providerDir.planned"
}
pegasus_entry_gone() { pegasus_registered_first; rmdir "$other_dir"; }

# --- Checks a row names ---------------------------------------------------------
# The installed tree, the simulator's devices and the stand-ins' state, but
# the logs of calls.
everything() {
  (cd "$work" && find stage gpus broker ! -name log ! -name events.log -print -type f -exec cksum {} + |
    LC_ALL=C sort)
}
# Only questions reached the brokers' tools, and nothing changed anywhere.
looked_only() {
  local others
  others=$(grep -vE '^(sfcbstage -h|sfcbrepos -h|cimcli g[ci] |cimconfig -g )' "$state/log")
  [ -z "$others" ] || { echo "tools that change the broker ran: $others"; return 1; }
  [ "$(everything)" = "$everything_before" ] ||
    { echo "something changed:"; diff <(echo "$everything_before") <(everything); return 1; }
}
# The driver saw read-only opens (no O_CREAT, O_RDONLY) and closes, no request.
driver_saw_opens_only() {
  [ "$simulated" = yes ] || return 0
  local others
  others=$(grep -vE '^(open .* flags=0x(0|8000) |close )' "$gpus/events.log")
  [ -z "$others" ] || { echo "the driver saw more than read-only opens: $others"; return 1; }
  grep -q '^open .*path=/dev/vmgfx39 ' "$gpus/events.log" || { echo "not every device file was tried"; return 1; }
}
findings_only() {
  local others
  others=$(grep -vE '^(ok|problem|warning|note): [a-z]+: ' <<<"$output")
  [ -z "$others" ] || { echo "lines that are no finding: $others"; return 1; }
}
# A row of the working host: what each finding says.
holds() { # <text>...
  local text
  for text; do [[ $output = *"$text"* ]] || { echo "the output lacks: $text"; return 1; }; done
}
devices_found() {
  [ "$simulated" = yes ] || { holds "warning: devices: no device file opens"; return; }
  holds "ok: devices: open read-only: /dev/vmgfx32" "warning: devices: /dev/vmgfx33 does not open: Device or resource busy" \
    "note: devices: missing (no GPU there): /dev/vmgfx34"
}
sfcb_working() {
  holds "ok: sfcb: $KELVORA_CLASS is staged" "ok: module: $module is there and its libraries resolve" \
    "ok: log: the last load under sfcb ($root/var/log/syslog): 2025-01-04T17:06:01.000000+00:00 host sfcbd: kelvora_cim: version $KELVORA_VERSION loaded: GPUs answering: 1" \
    "ok: settings: in force in sfcbd (PID" "$sfcbd_pid" \
    "KELVORA_MODIFY_VFNUM=1 (environment), KELVORA_VF_CHANGE_PRINCIPALS unset, $(file_setting KELVORA_REFRESH_SECONDS=30)" \
    "ok: result: registered and loadable (sfcb)" && devices_found
}
pegasus_working() {
  holds "ok: pegasus: $KELVORA_NAMESPACE holds the class" "ok: pegasus: the provider module $KELVORA_PEGASUS_MODULE is registered" \
    "ok: pegasus: the current providerDir lists $module_dir" "ok: pegasus: the planned providerDir lists $module_dir" \
    "ok: log: the last load under OpenPegasus" "in force in cimprovagt (PID $cimprovagt_pid): $(file_setting KELVORA_MODIFY_VFNUM=0), KELVORA_VF_CHANGE_PRINCIPALS=alice (environment), KELVORA_REFRESH_SECONDS=5 (environment)" \
    "cannot tell whether OpenPegasus has $KELVORA_PEGASUS_MODULE enabled: cimprovider -l -m $KELVORA_PEGASUS_MODULE" \
    "ok: result: registered and loadable (OpenPegasus)" && devices_found
}
not_loaded_yet() { holds "note: log: no load record under" "it loads at the first request for $KELVORA_CLASS"; }
pegasus_not_registered() {
  holds "problem: pegasus: $KELVORA_NAMESPACE has no class $KELVORA_CLASS: register it: kelvoracim-register pegasus" \
    "problem: pegasus: the provider module $KELVORA_PEGASUS_MODULE is not registered" \
    "problem: pegasus: the current providerDir ($other_dir) lacks $module_dir" "problem: result: 4 problems above"
}
settings_file_ignored() { holds "warning: settings: the provider ignores $settings_file: the file is writable by group or others"; }
settings_dir_above_ignored() {
  holds "warning: settings: the provider ignores $settings_file: the directory $root/etc is writable by group or others"
}
settings_mistakes() {
  holds "warning: settings: line 4 of $settings_file sets KELVORA_REFRESH_SECONDS again" \
    "warning: settings: line 5 of $settings_file is no setting of the provider"
}
# Run as root, the files the test made are root's; else the file is ignored.
file_setting() { # <NAME=value>
  if [ "$(id -u)" = 0 ]; then echo "$1 (file)"; else echo "${1%%=*} unset"; fi
}
settings_file_owned() {
  [ "$(id -u)" = 0 ] || { holds "the file is not owned by root"; return; }
  holds "ok: settings: $settings_file is root's alone: KELVORA_MODIFY_VFNUM=0, KELVORA_REFRESH_SECONDS=30"
}

# Each row: the stand-ins' state as run_cases leaves it, then this row's.
run_status_cases() {
  local row
  while IFS= read -r row; do
    [[ $row = *'|'* && $row != \#* ]] || { printf '%s\n' "$row"; continue; }
    IFS='|' read -r name sets prepare rest <<<"$row"
    printf '%s|%s| fresh_host %s take_snapshot |%s\n' "$name" "$sets" "$prepare" "$rest"
  done | run_cases
}
take_snapshot() { everything_before=$(everything); }

wsman_conf=$KELVORA_STANDIN_DIR/openwsman.conf
wsman_entry=$KELVORA_WSMAN_PREFIX=$KELVORA_WSMAN_URI_BASE
stock_wsman=$(dirname "$0")/openwsman-2.8.1.conf
wsman_unmapped() { cp "$stock_wsman" "$wsman_conf"; }
wsman_mapped() { sed "/^vendor_namespaces = /s|\$|,$wsman_entry|" "$stock_wsman" >"$wsman_conf"; }
wsman_other_base() { sed "/^vendor_namespaces = /s|\$|,$KELVORA_WSMAN_PREFIX=http://other.example/wbem|" "$stock_wsman" >"$wsman_conf"; }

fresh_brokers # names the places the table's expected output holds
run_status_cases <<EOF
# name                                  | on PATH      | preparations                | arguments     | exit | checks                          | output holds
sfcb: not registered                    | sfcb         | -                           | status        | 1    | looked_only findings_only driver_saw_opens_only | problem: sfcb: $KELVORA_CLASS is not staged in $sfcb_shown: register it: kelvoracim-register sfcb, then restart sfcbd
sfcb: registered, not loaded yet        | sfcb         | sfcb_registered_first log_without_record | status | 0 | looked_only findings_only not_loaded_yet | ok: result: registered and loadable (sfcb)
sfcb: working                           | sfcb         | working_sfcb                | status sfcb   | 0    | looked_only findings_only driver_saw_opens_only sfcb_working settings_file_owned | -
sfcb: another version staged            | sfcb         | sfcb_other_version_staged   | status        | 1    | looked_only findings_only       | is not the installed $sfcb_reg (another version)
sfcb: a library of the module is gone   | sfcb         | sfcb_registered_first module_library_gone | status | 1 | looked_only findings_only    | problem: module: $module needs libraries this host lacks (libkelvoragone.so)
sfcb: the module is no library          | sfcb         | sfcb_registered_first module_not_elf | status | 1     | looked_only findings_only       | problem: module: $module does not load
sfcb: a load that found no GPU          | sfcb         | sfcb_registered_first sfcb_loaded_without_gpus | status | 0 | looked_only findings_only | warning: log: the last load under sfcb found no GPU
sfcb: a settings file others may write  | sfcb         | sfcb_registered_first settings_writable_by_group | status | 0 | looked_only findings_only settings_file_ignored | KELVORA_MODIFY_VFNUM=1 (environment), KELVORA_VF_CHANGE_PRINCIPALS unset, KELVORA_REFRESH_SECONDS unset
sfcb: a directory above it others may write | sfcb    | sfcb_registered_first settings_dir_above_writable | status | 0 | looked_only findings_only settings_dir_above_ignored | KELVORA_MODIFY_VFNUM=1 (environment), KELVORA_VF_CHANGE_PRINCIPALS unset, KELVORA_REFRESH_SECONDS unset
sfcb: a settings file with mistakes     | sfcb         | sfcb_registered_first settings_with_mistakes | status | 0 | looked_only findings_only settings_mistakes | -
pegasus: not registered                 | pegasus      | -                           | status        | 1    | looked_only findings_only pegasus_not_registered | -
pegasus: registered, not loaded yet     | pegasus      | pegasus_registered_first log_without_record | status | 0 | looked_only findings_only not_loaded_yet | -
pegasus: working                        | pegasus      | working_pegasus             | status pegasus | 0   | looked_only findings_only driver_saw_opens_only pegasus_working | -
pegasus: cimconfig fails                | pegasus      | pegasus_registered_first cimconfig_failing | status | 1 | looked_only findings_only      | problem: pegasus: cimconfig cannot tell providerDir: cimconfig: failing as the test arranged
pegasus: the server is down             | pegasus      | pegasus_registered_first pegasus_down | status | 1   | looked_only findings_only       | problem: pegasus: the CIM server is not running
pegasus: the planned value lacks the module | pegasus  | pegasus_planned_without_module | status     | 1    | looked_only findings_only       | problem: pegasus: the planned providerDir ($other_dir) lacks $module_dir, so its next start leaves the module out
pegasus: an entry whose directory is gone | pegasus    | pegasus_entry_gone          | status        | 1    | looked_only findings_only       | names $other_dir, which is no directory: the CIM server will not stop (cimserver -s)
both brokers, one registered            | sfcb pegasus | sfcb_registered_first       | status        | 1    | looked_only findings_only       | ok: sfcb: $KELVORA_CLASS is staged
no broker found                         | services     | -                           | status        | 2    | looked_only findings_only       | no broker's tools are on PATH
a named broker without its tools        | sfcb         | -                           | status pegasus | 2   | looked_only findings_only       | OpenPegasus's tools are not on PATH
status takes no option                  | sfcb         | -                           | status --dry-run | 64 | looked_only                     | status takes no option
openwsman: mapped                       | -            | wsman_mapped                | status openwsman {wsman_conf} | 0 | looked_only findings_only | ok: openwsman: $wsman_conf maps $KELVORA_WSMAN_PREFIX to $KELVORA_WSMAN_URI_BASE
openwsman: not mapped                   | -            | wsman_unmapped              | status openwsman {wsman_conf} | 1 | looked_only findings_only | does not map $KELVORA_WSMAN_PREFIX to $KELVORA_WSMAN_URI_BASE: kelvoracim-register openwsman '$wsman_conf', then restart openwsmand
openwsman: mapped to another base       | -            | wsman_other_base            | status openwsman {wsman_conf} | 1 | looked_only findings_only | change that entry to $wsman_entry by hand
openwsman: no file                      | -            | -                           | status openwsman {wsman_conf} | 2 | looked_only findings_only | $wsman_conf does not exist
openwsman: a relative path              | -            | -                           | status openwsman openwsman.conf | 64 | looked_only           | absolute path
help                                    | -            | -                           | --help        | 0    | looked_only                     | status [sfcb
EOF
echo "kelvoracim-register status ok"
