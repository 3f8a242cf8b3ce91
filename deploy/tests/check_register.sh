#!/usr/bin/env bash
# Checks kelvoracim-register, as `cmake --install` lays it out, against
# stand-in broker tools (broker_standin.sh): each broker registered,
# upgraded, unregistered, twice, with a failing tool, without the schema, both
# or neither broker found, a dry run, a restart; OpenPegasus's providerDir as
# the servers have it, current and planned, and the server's stop and start
# once the module's directory is gone; the openwsman mapping in copies of
# openwsman.conf. Every path of the test (the brokers' staging and schema
# directories among them) holds a space and brackets. The
# script runs under dash, a plain POSIX shell, and must parse there.
# Usage: check_register.sh <build-dir>   (names and places: see standins.sh)
set -euo pipefail
build=$1
source "$(dirname "$0")/standins.sh"

work=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/kelvora [register].XXXXXX")" && pwd -P)
trap 'rm -rf "$work"' EXIT
standins_setup "$work"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --component provider >/dev/null
installed_under "$work/stage/usr"

"$dash" -n "$script" || fail "$script does not parse as a POSIX shell script"
if command -v checkbashisms >/dev/null; then
  checkbashisms "$script" || fail "$script uses features beyond POSIX sh"
fi

# A row's preparation may limit the size of the files the script writes.
invoke() { (ulimit -f "$(cat "$state/file-size-limit" 2>/dev/null || echo unlimited)"; exec "$dash" "$script" "$@"); }

# --- openwsman.conf --------------------------------------------------------------
# A preparation writes the file as it is before registering (before), as
# registering must leave it (registered) and, where it differs from before, as
# unregistering must (unregistered); the stock file is openwsman 2.8.1's.
stock_wsman=$(dirname "$0")/openwsman-2.8.1.conf
wsman_entry=$KELVORA_WSMAN_PREFIX=$KELVORA_WSMAN_URI_BASE
wsman_conf=$KELVORA_STANDIN_DIR/openwsman/openwsman.conf
wsman_dir=$KELVORA_STANDIN_DIR/wsman
wsman_install() { # the file as before
  mkdir -p "${wsman_conf%/*}"
  cp "$wsman_dir/before" "$wsman_conf"
  [ -e "$wsman_dir/unregistered" ] || cp "$wsman_dir/before" "$wsman_dir/unregistered"
}
wsman_prepare() { # <sed script making before from the stock file> <sed script making registered from before>
  mkdir -p "$wsman_dir"
  sed "$1" "$stock_wsman" >"$wsman_dir/before"
  sed "$2" "$wsman_dir/before" >"$wsman_dir/registered"
  wsman_install
}
appended="/^vendor_namespaces = /s|\$|,$wsman_entry|"
wsman_stock() { wsman_prepare '' "$appended"; }
wsman_without_line() { wsman_prepare '/^vendor_namespaces/d' "/^\[cim\]\$/a vendor_namespaces = $wsman_entry"; }
wsman_entry_by_hand() { # between the stock entries
  wsman_prepare "/^vendor_namespaces = /s|,|,$wsman_entry,|" ''
  cp "$stock_wsman" "$wsman_dir/unregistered"
}
wsman_other_base() { wsman_prepare "/^vendor_namespaces = /s|\$|,$KELVORA_WSMAN_PREFIX=http://schemas.other.example/wbem|" ''; }
wsman_without_section() { wsman_prepare 's/^\[cim\]$/[plugins]/' ''; }
# The later line, in another letter case, is the one openwsman reads.
wsman_two_lines() { wsman_prepare "/^vendor_namespaces/a VENDOR_NAMESPACES = A=http://a.example/wbem" ''; }
# Where openwsman's reader takes the value: before an inline comment, inside
# double quotes, the section and key in any letter case.
wsman_inline_comment() { wsman_prepare '/^vendor_namespaces/s|$| # the vendors'"'"' classes|' "/^vendor_namespaces/s| #|,$wsman_entry #|"; }
wsman_inline_semicolon() { wsman_prepare '/^vendor_namespaces/s|$|;no blank before it|' "/^vendor_namespaces/s|;|,$wsman_entry;|"; }
wsman_double_quoted() { wsman_prepare '/^vendor_namespaces/{s|= |= "|;s|$|"  # quoted|;}' "/^vendor_namespaces/s|\"  #|,$wsman_entry\"  #|"; }
wsman_empty_quoted() { wsman_prepare '/^vendor_namespaces/s|=.*|= "" # none yet|' "/^vendor_namespaces/s|\"\"|\"$wsman_entry\"|"; }
wsman_letter_case() { wsman_prepare 's/^vendor_namespaces/Vendor_Namespaces/; s/^\[cim\]$/[CIM]/' "/^Vendor_Namespaces/s|\$|,$wsman_entry|"; }
# Lines openwsman reads otherwise, or not at all, are refused.
wsman_single_quoted() { wsman_prepare "/^vendor_namespaces/{s|= |= '|;s|\$|'|;}" ''; }
wsman_quote_left_open() { wsman_prepare '/^vendor_namespaces/s|= |= "|' ''; }
wsman_entry_without_equals() { wsman_prepare '/^vendor_namespaces/s|$|,Broken|' ''; }
# The stock line padded so that registering makes it <length> characters long.
wsman_line_growing_to() { # <length>
  local line pad
  line=$(grep '^vendor_namespaces' "$stock_wsman")
  printf -v pad '%*s' $(($1 - ${#line} - ${#wsman_entry} - 1 - ${#wsman_pad_entry})) ''
  wsman_prepare "/^vendor_namespaces/s|\$|$wsman_pad_entry${pad// /a}|" "/^vendor_namespaces/s|\$|,$wsman_entry|"
}
wsman_pad_entry=,PAD=http://pad.example/
wsman_line_growing_to_1023() { wsman_line_growing_to 1023; }
wsman_line_growing_to_1024() { wsman_line_growing_to 1024; }
# Commented lines and a vendor_namespaces line in another section stay as
# they are; the one in [cim] lacks blanks and ends in blanks.
wsman_among_sections() {
  mkdir -p "$wsman_dir"
  printf '%s\n' '[server]' 'vendor_namespaces = A=http://a.example/wbem' '' '[cim]' \
    "#vendor_namespaces = $wsman_entry" '; vendor_namespaces = B=http://b.example/wbem' \
    'vendor_namespaces=C=http://c.example/wbem  ' 'port = 5988' '[redirect]' 'vendor_namespaces =' \
    >"$wsman_dir/before"
  sed "s|^vendor_namespaces=C=http://c.example/wbem|&,$wsman_entry|" "$wsman_dir/before" >"$wsman_dir/registered"
  wsman_install
}
wsman_unterminated_last_line() {
  mkdir -p "$wsman_dir"
  printf '[cim]\nvendor_namespaces = A=http://a.example/wbem' >"$wsman_dir/before"
  printf '[cim]\nvendor_namespaces = A=http://a.example/wbem,%s' "$wsman_entry" >"$wsman_dir/registered"
  wsman_install
}
wsman_owned_by_another() {
  wsman_stock
  chmod 640 "$wsman_conf"
  chown 65534:65534 "$wsman_conf" 2>/dev/null || true # only as root
  stat -c '%a %u:%g' "$wsman_conf" >"$wsman_dir/mode"
}
wsman_disk_full() { wsman_stock; echo 1 >"$state/file-size-limit"; }
wsman_through_link() { wsman_stock; mv "$wsman_conf" "$wsman_dir/target"; ln -s "$wsman_dir/target" "$wsman_conf"; }
wsman_registered_first() {
  run_script -- openwsman "$wsman_conf" >/dev/null || fail "mapping in openwsman.conf failed"
}
# Checks: the file as expected, and no file left beside it.
wsman_is() { # before|registered|unregistered
  cmp -s "$wsman_conf" "$wsman_dir/$1" ||
    { echo "openwsman.conf differs from the file $1:"; diff "$wsman_dir/$1" "$wsman_conf"; return 1; }
  [ "$(ls -A "${wsman_conf%/*}")" = "${wsman_conf##*/}" ] ||
    { echo "left beside openwsman.conf: $(ls -A "${wsman_conf%/*}")"; return 1; }
}
wsman_registered() { wsman_is registered; }
wsman_unregistered() { wsman_is unregistered; }
# As openwsman reads the file, it maps the prefix to our base, and every other
# prefix as before.
wsman_served() {
  local before after
  before=$(wsman_read "$wsman_dir/before") && after=$(wsman_read "$wsman_conf") || return 1
  [ "$(grep -vxF -- "$KELVORA_WSMAN_PREFIX $KELVORA_WSMAN_URI_BASE" <<<"$after")" = "$before" ] &&
    grep -qxF -- "$KELVORA_WSMAN_PREFIX $KELVORA_WSMAN_URI_BASE" <<<"$after" ||
    { printf 'openwsman reads the mapping as:\n%s\nnot as before plus %s:\n%s\n' "$after" "$wsman_entry" "$before"; return 1; }
}
wsman_read() { LC_ALL=C awk -f "$(dirname "$0")/openwsman_reader.awk" "$1"; }
# Unregistering then gives back the file as it was.
wsman_round_trip() {
  run_script -- --unregister openwsman "$wsman_conf" >/dev/null || { echo "unregistering failed"; return 1; }
  wsman_is unregistered
}
wsman_mode_kept() {
  [ "$(stat -c '%a %u:%g' "$wsman_conf")" = "$(cat "$wsman_dir/mode")" ] ||
    { echo "openwsman.conf is $(stat -c '%a %u:%g' "$wsman_conf"), not $(cat "$wsman_dir/mode")"; return 1; }
}

fresh_brokers # names the places the table's expected output holds
run_cases <<EOF
# name                                   | on PATH       | preparations                  | arguments                 | exit | checks                         | output holds
sfcb: registers, found alone             | sfcb          | -                             | -                         | 0    | sfcb_registered                | restart sfcb
sfcb: registers twice, one registration  | sfcb          | sfcb_registered_first         | sfcb                      | 0    | sfcb_registered                | -
sfcb: an upgrade replaces the class      | sfcb          | sfcb_holds_older_version      | sfcb                      | 0    | sfcb_registered                | -
sfcb: a second run finishes a stopped one| sfcb          | sfcb_half_registered          | sfcb                      | 0    | sfcb_registered                | -
sfcb: the help as under dash            | sfcb          | sfcb_help_as_under_dash       | sfcb                      | 0    | sfcb_registered                | -
sfcb: the help as under bash            | sfcb          | sfcb_help_as_under_bash       | sfcb                      | 0    | sfcb_registered                | -
sfcb: unregisters, help as under dash   | sfcb          | sfcb_help_as_under_dash sfcb_registered_first | --unregister | 0 | sfcb_unregistered     | -
sfcb: unregisters, help as under bash   | sfcb          | sfcb_help_as_under_bash sfcb_registered_first | --unregister | 0 | sfcb_unregistered     | -
sfcb: a failing tool stops the script    | sfcb          | sfcbrepos_failing             | sfcb                      | 1    | -                              | run kelvoracim-register again
sfcb: no default.reg, nothing staged     | sfcb          | sfcb_staging_files_missing    | sfcb                      | 1    | unchanged only_queries         | restore them from sfcb's installation
sfcb: no interop namespace, nothing staged | sfcb        | sfcb_without_interop          | sfcb                      | 1    | unchanged only_queries         | $sfcb_shown/mofs/root/interop
sfcb: no schema, nothing staged          | sfcb          | sfcb_without_schema           | sfcb                      | 1    | unchanged only_queries         | put the DMTF CIM schema (CIM_Schema.mof and the files it includes) into $path_dirs/share/sfcb/CIM,
sfcb: a schema beside its directory is not read | sfcb   | sfcb_schema_in_share          | sfcb                      | 1    | unchanged only_queries         | sfcb's schema directory $path_dirs/share/sfcb/CIM has no CIM_Schema.mof
sfcb: unregisters by the staged names    | sfcb          | sfcb_registered_first         | --unregister              | 0    | sfcb_unregistered no_advice_to_run_the_script | restart sfcbd
sfcb: unregistering nothing succeeds     | sfcb          | -                             | --unregister sfcb         | 0    | sfcb_unregistered              | nothing to unstage
sfcb: a failing unregister names sfcb's commands | sfcb  | sfcb_registered_first sfcb_staging_files_missing | --unregister | 1 | no_advice_to_run_the_script | sfcbunstage -n $KELVORA_NAMESPACE -r ${sfcb_reg##*/} ${class_mof##*/}, then sfcbrepos -f
sfcb: dry run                            | sfcb          | -                             | --dry-run sfcb            | 0    | unchanged only_queries         | sfcbstage -n $KELVORA_NAMESPACE -r '$sfcb_reg' '$class_mof'
sfcb: dry run of a restart              | sfcb services | services_know_sfcb            | --dry-run --restart sfcb  | 0    | unchanged only_queries restart_announced | then sfcb would be restarted
sfcb: dry run of unregistering           | sfcb          | sfcb_registered_first         | --dry-run --unregister    | 0    | unchanged only_queries         | rmdir '$sfcb_shown/mofs/$KELVORA_NAMESPACE'
sfcb: restarts through systemctl         | sfcb services | services_know_sfcb            | --restart sfcb            | 0    | sfcb_registered restarted_sfcb restart_announced | restarted sfcb
sfcb: no service manager knows sfcb      | sfcb services | -                             | --restart sfcb            | 0    | sfcb_registered restart_announced | restart sfcbd yourself
sfcb: no service manager at all          | sfcb          | -                             | --restart sfcb            | 0    | sfcb_registered                | restart sfcbd yourself
pegasus: registers, found alone          | pegasus       | -                             | -                         | 0    | pegasus_registered added_to_both_recorded no_restart_needed | -
pegasus: registers twice, one registration | pegasus     | pegasus_registered_first      | pegasus                   | 0    | pegasus_registered provider_dir_untouched added_to_both_recorded | -
pegasus: an upgrade replaces class and registration | pegasus | pegasus_holds_older_version | pegasus               | 0    | pegasus_registered provider_dir_untouched | so that the installed version replaces them
pegasus: a second run finishes a stopped one | pegasus   | pegasus_half_registered       | pegasus                   | 0    | pegasus_registered added_to_both_recorded | -
pegasus: no server                       | pegasus       | pegasus_down                  | pegasus                   | 1    | unchanged no_state             | Cannot connect to CIM Server
pegasus: no namespace                    | pegasus       | pegasus_without_namespace     | pegasus                   | 1    | unchanged only_queries         | no namespace $KELVORA_NAMESPACE: create it
pegasus: namespace without the schema    | pegasus       | pegasus_without_schema        | pegasus                   | 1    | unchanged only_queries         | compile the DMTF schema into it
# providerDir: the module's directory appended to each value that lacks it, each on its own
providerDir: nothing set, the default lib | pegasus      | pegasus_default_lib           | pegasus                   | 0    | pegasus_registered added_to_both_recorded no_restart_needed | -
providerDir: relative and absolute entries | pegasus     | pegasus_relative_and_absolute | pegasus                   | 0    | pegasus_registered             | -
providerDir: a planned removal stays planned | pegasus   | pegasus_planned_removal       | pegasus                   | 0    | pegasus_registered             | -
providerDir: a planned entry is not made current | pegasus | pegasus_planned_addition    | pegasus                   | 0    | pegasus_registered             | -
providerDir: a relative entry the server resolves | pegasus | pegasus_relative_entry_in_server_wd | pegasus           | 0    | pegasus_registered             | -
providerDir: an entry gone is refused, nothing changed | pegasus | pegasus_provider_dir_gone | pegasus               | 1    | unchanged no_state             | every entry names an existing, readable directory
providerDir: the host's own entry, current and planned | pegasus | pegasus_provider_dir_current | pegasus            | 0    | pegasus_registered provider_dir_untouched no_state | -
providerDir: module's directory current only | pegasus   | pegasus_provider_dir_current_only | pegasus               | 0    | pegasus_registered added_to_planned_recorded | -
providerDir: module's directory planned only | pegasus   | pegasus_provider_dir_planned_only | pegasus               | 0    | pegasus_registered added_to_current_recorded no_restart_needed | -
providerDir: 1.1.0's record becomes the records of both | pegasus | pegasus_registered_by_1_1 | pegasus             | 0    | pegasus_registered provider_dir_untouched added_to_both_recorded | -
# unregistering: each value as it was before registering
pegasus: unregisters                     | pegasus       | pegasus_registered_first      | --unregister              | 0    | pegasus_unregistered no_state pegasus_stops_and_starts | took $module_dir out
pegasus: unregistering keeps the other entries of each value | pegasus | pegasus_registered_among_others | --unregister | 0 | pegasus_unregistered no_state pegasus_stops_and_starts | -
pegasus: unregistering gives back the default lib | pegasus | pegasus_default_lib pegasus_registered_first | --unregister | 0 | pegasus_unregistered no_state pegasus_stops_and_starts | -
pegasus: unregistering gives back relative entries | pegasus | pegasus_relative_and_absolute pegasus_registered_first | --unregister | 0 | pegasus_unregistered no_state pegasus_stops_and_starts | -
pegasus: unregistering keeps a planned removal | pegasus | pegasus_planned_removal pegasus_registered_first | --unregister | 0 | pegasus_unregistered no_state pegasus_stops_and_starts | -
pegasus: unregistering keeps a planned addition | pegasus | pegasus_planned_addition pegasus_registered_first | --unregister | 0 | pegasus_unregistered no_state pegasus_stops_and_starts | -
pegasus: unregistering keeps a relative entry as it was | pegasus | pegasus_relative_entry_in_server_wd pegasus_registered_first | --unregister | 0 | pegasus_unregistered no_state | -
pegasus: unregistering keeps the host's own entry | pegasus | pegasus_provider_dir_current pegasus_registered_first | --unregister | 0 | pegasus_unregistered provider_dir_untouched entry_kept_recorded | listed $module_dir before it was registered: the entry stays
pegasus: unregistering keeps the host's entry, takes out its own | pegasus | pegasus_provider_dir_current_only pegasus_registered_first | --unregister | 0 | pegasus_unregistered entry_kept_recorded | -
pegasus: unregistering after 1.1.0        | pegasus       | pegasus_registered_by_1_1     | --unregister              | 0    | pegasus_unregistered no_state pegasus_stops_and_starts | -
pegasus: another provider's module keeps the entry | pegasus | pegasus_other_module_beside | --unregister            | 0    | pegasus_unregistered entry_kept_recorded | holds other modules ($other_module)
pegasus: unregistering nothing succeeds  | pegasus       | -                             | --unregister pegasus      | 0    | pegasus_unregistered provider_dir_untouched no_state | was not registered
pegasus: a stopped server: planned only, then OpenPegasus's commands | pegasus | pegasus_registered_first pegasus_down | --unregister | 1 | provider_dir_unregistered no_state no_advice_to_run_the_script pegasus_stops_and_starts | finish with OpenPegasus's own commands: cimprovider -r -m $KELVORA_PEGASUS_MODULE and cimcli dc $KELVORA_CLASS -n $KELVORA_NAMESPACE
pegasus: a stopped server with nothing planned | pegasus | pegasus_default_lib pegasus_down | --unregister         | 1    | provider_dir_untouched no_state | Cannot connect to CIM Server
pegasus: a failing cimconfig names OpenPegasus's commands | pegasus | pegasus_registered_first cimconfig_failing | --unregister | 1 | unchanged added_to_both_recorded no_advice_to_run_the_script | cimconfig -s providerDir=<its entries but $module_dir> -c, then the same with -p (-p alone while the CIM server is stopped)
pegasus: the host's providerDir of the module alone stays | pegasus | pegasus_provider_dir_only_module | --unregister | 0 | pegasus_unregistered provider_dir_untouched entry_kept_recorded | the entry stays
pegasus: a value of the module alone cannot be emptied | pegasus | pegasus_registered_alone | --unregister  | 0    | pegasus_unregistered provider_dir_untouched entry_kept_recorded | cimconfig takes no empty value
pegasus: dry run                         | pegasus       | -                             | --dry-run                 | 0    | unchanged only_queries no_state | cimconfig -s 'providerDir=$other_dir:$module_dir' -c
pegasus: dry run of unregistering        | pegasus       | pegasus_registered_first      | --dry-run --unregister    | 0    | unchanged only_queries added_to_both_recorded | cimconfig -s 'providerDir=$other_dir' -p
pegasus: --restart is for sfcb           | pegasus       | -                             | --restart                 | 64   | unchanged only_queries         | -
both brokers found                       | sfcb pegasus  | -                             | -                         | 2    | unchanged only_queries         | nothing changed
both brokers found, unregistering        | sfcb pegasus  | pegasus_registered_first      | --unregister              | 2    | unchanged only_queries no_advice_to_run_the_script | name the broker (sfcb or pegasus), or remove the registration with the broker's own commands
neither broker found                     | services      | -                             | -                         | 2    | unchanged only_queries         | nothing changed
neither broker found, unregistering      | services      | -                             | --unregister              | 2    | unchanged only_queries no_advice_to_run_the_script | for sfcb: sfcbunstage
a named broker without its tools         | sfcb          | -                             | pegasus                   | 1    | unchanged only_queries         | cimmof
an unknown argument                      | sfcb          | -                             | --force                   | 64   | unchanged only_queries         | --force
help                                     | -             | -                             | --help                    | 0    | unchanged only_queries         | $class_mof
version                                  | -             | -                             | --version                 | 0    | unchanged only_queries         | kelvoracim-register (kelvoracim) $KELVORA_VERSION
# openwsman: $wsman_entry in the vendor_namespaces line of openwsman.conf's [cim]; no broker tool needed
openwsman: appends to the stock line     | -             | wsman_stock                   | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served  | restart openwsmand
openwsman: unregistering restores the stock file | -     | wsman_stock wsman_registered_first | --unregister openwsman {wsman_conf} | 0 | wsman_unregistered   | restart openwsmand
openwsman: registering twice changes nothing | -         | wsman_stock wsman_registered_first | openwsman {wsman_conf} | 0    | unchanged                      | already: nothing to change
openwsman: no line, one added in [cim]   | -             | wsman_without_line            | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served  | $KELVORA_WSMAN_URI_BASE/$KELVORA_CLASS
openwsman: the added line goes as a whole | -            | wsman_without_line wsman_registered_first | --unregister openwsman {wsman_conf} | 0 | wsman_unregistered | -
openwsman: our entry already there       | -             | wsman_entry_by_hand           | openwsman {wsman_conf}     | 0    | unchanged                      | already: nothing to change
openwsman: our entry taken from between others | -       | wsman_entry_by_hand           | --unregister openwsman {wsman_conf} | 0 | wsman_unregistered      | -
openwsman: another base is left alone    | -             | wsman_other_base              | openwsman {wsman_conf}     | 1    | unchanged                      | $KELVORA_WSMAN_PREFIX=http://schemas.other.example/wbem
openwsman: another base stays on unregistering | -       | wsman_other_base              | --unregister openwsman {wsman_conf} | 1 | unchanged               | left alone
openwsman: comments and other sections stay | -          | wsman_among_sections          | openwsman {wsman_conf}     | 0    | wsman_registered               | -
openwsman: among other sections, round trip | -          | wsman_among_sections wsman_registered_first | --unregister openwsman {wsman_conf} | 0 | wsman_unregistered | -
openwsman: an unterminated last line stays so | -        | wsman_unterminated_last_line  | openwsman {wsman_conf}     | 0    | wsman_registered               | -
openwsman: unterminated, round trip      | -             | wsman_unterminated_last_line wsman_registered_first | --unregister openwsman {wsman_conf} | 0 | wsman_unregistered | -
openwsman: mode and owner stay           | -             | wsman_owned_by_another        | openwsman {wsman_conf}     | 0    | wsman_registered wsman_mode_kept | -
openwsman: a failed write leaves the file whole | -      | wsman_disk_full               | openwsman {wsman_conf}     | 1    | unchanged                      | it is unchanged
openwsman: dry run                       | -             | wsman_stock                   | --dry-run openwsman {wsman_conf} | 0 | unchanged                   | would append $wsman_entry
openwsman: dry run of unregistering      | -             | wsman_stock wsman_registered_first | --dry-run --unregister openwsman {wsman_conf} | 0 | unchanged | would take $wsman_entry out
openwsman: unregistering nothing succeeds | -            | wsman_stock                   | --unregister openwsman {wsman_conf} | 0 | unchanged               | nothing to take out
openwsman: no [cim] section              | -             | wsman_without_section         | openwsman {wsman_conf}     | 1    | unchanged                      | no [cim] section
openwsman: two lines in [cim]            | -             | wsman_two_lines               | openwsman {wsman_conf}     | 1    | unchanged                      | several vendor_namespaces lines
# where openwsman reads the value; a round trip gives back the file
openwsman: before an inline # comment    | -             | wsman_inline_comment          | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served wsman_round_trip | -
openwsman: before an inline ; comment    | -             | wsman_inline_semicolon        | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served wsman_round_trip | -
openwsman: inside double quotes          | -             | wsman_double_quoted           | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served wsman_round_trip | -
openwsman: inside empty double quotes    | -             | wsman_empty_quoted            | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served wsman_round_trip | -
openwsman: key and section in other letter case | -      | wsman_letter_case             | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served wsman_round_trip | -
openwsman: a line of 1023 characters     | -             | wsman_line_growing_to_1023    | openwsman {wsman_conf}     | 0    | wsman_registered wsman_served wsman_round_trip | -
openwsman: not past 1023 characters      | -             | wsman_line_growing_to_1024    | openwsman {wsman_conf}     | 1    | unchanged                      | past the 1023 characters openwsman reads
openwsman: a single-quoted value is refused | -           | wsman_single_quoted           | openwsman {wsman_conf}     | 1    | unchanged                      | the value is in single quotes
openwsman: a quote left open is refused  | -             | wsman_quote_left_open         | openwsman {wsman_conf}     | 1    | unchanged                      | none closes it
openwsman: an entry without = is refused | -             | wsman_entry_without_equals    | openwsman {wsman_conf}     | 1    | unchanged                      | the entry 'Broken' has no '=', so openwsman discards that whole vendor_namespaces line
openwsman: a missing file                | -             | -                             | openwsman {wsman_conf}     | 1    | unchanged                      | $wsman_conf does not exist
openwsman: a symbolic link               | -             | wsman_through_link            | openwsman {wsman_conf}     | 1    | unchanged                      | is a symbolic link
openwsman: a relative path               | -             | wsman_stock                   | openwsman openwsman.conf  | 64   | unchanged                      | absolute path
openwsman: --restart is for sfcb         | -             | wsman_stock                   | --restart openwsman {wsman_conf} | 64 | unchanged                  | restart openwsmand yourself
openwsman: no broker name with it        | sfcb          | wsman_stock                   | sfcb openwsman {wsman_conf} | 64  | unchanged only_queries         | -
openwsman: help names the default file   | -             | -                             | --help                    | 0    | unchanged                      | /etc/openwsman/openwsman.conf
EOF
echo "kelvoracim-register ok"
