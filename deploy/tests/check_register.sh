#!/usr/bin/env bash
# Checks kelvoracim-register, as `cmake --install` lays it out, against
# stand-in broker tools (broker_standin.sh): each broker registered,
# unregistered, twice, with a failing tool, without the schema, both or
# neither broker found, a dry run, a restart. The script runs under dash, a
# plain POSIX shell, and must parse there.
# Usage: check_register.sh <build-dir>   (names and places: see standins.sh)
set -euo pipefail
build=$1
source "$(dirname "$0")/standins.sh"

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
standins_setup "$work"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --component provider >/dev/null
installed_under "$work/stage/usr"

"$dash" -n "$script" || fail "$script does not parse as a POSIX shell script"
if command -v checkbashisms >/dev/null; then
  checkbashisms "$script" || fail "$script uses features beyond POSIX sh"
fi

invoke() { "$dash" "$script" "$@"; }

fresh_brokers # names the places the table's expected output holds
run_cases <<EOF
# name                                   | on PATH       | preparations                  | arguments                 | exit | checks                         | output holds
sfcb: registers, found alone             | sfcb          | -                             | -                         | 0    | sfcb_registered                | restart sfcb
sfcb: registers twice, one registration  | sfcb          | sfcb_registered_first         | sfcb                      | 0    | sfcb_registered                | -
sfcb: a second run finishes a stopped one| sfcb          | sfcb_half_registered          | sfcb                      | 0    | sfcb_registered                | -
sfcb: a failing tool stops the script    | sfcb          | sfcb_staging_files_missing    | sfcb                      | 1    | -                              | Could not find required staging files
sfcb: unregisters by the staged names    | sfcb          | sfcb_registered_first         | --unregister              | 0    | sfcb_unregistered              | -
sfcb: unregistering nothing succeeds     | sfcb          | -                             | --unregister sfcb         | 0    | sfcb_unregistered              | nothing to unstage
sfcb: a failing unregister stops it      | sfcb          | sfcb_registered_first sfcb_staging_files_missing | --unregister | 1 | -                              | Could not find required staging files
sfcb: dry run                            | sfcb          | -                             | --dry-run sfcb            | 0    | unchanged only_queries         | sfcbstage -n $KELVORA_NAMESPACE -r $sfcb_reg $class_mof
sfcb: dry run of unregistering           | sfcb          | sfcb_registered_first         | --dry-run --unregister    | 0    | unchanged only_queries         | sfcbunstage -n $KELVORA_NAMESPACE -r ${sfcb_reg##*/} ${class_mof##*/}
sfcb: restarts through systemctl         | sfcb services | services_know_sfcb            | --restart sfcb            | 0    | sfcb_registered restarted_sfcb | restarted sfcb
sfcb: no service manager knows sfcb      | sfcb services | -                             | --restart sfcb            | 1    | sfcb_registered                | restart sfcbd yourself
sfcb: no service manager at all          | sfcb          | -                             | --restart sfcb            | 1    | sfcb_registered                | restart sfcbd yourself
pegasus: registers, found alone          | pegasus       | -                             | -                         | 0    | pegasus_registered             | restart the CIM server
pegasus: registers twice, one registration | pegasus     | pegasus_registered_first      | pegasus                   | 0    | pegasus_registered provider_dir_untouched | already exists
pegasus: providerDir already in effect   | pegasus       | pegasus_provider_dir_current  | pegasus                   | 0    | pegasus_registered provider_dir_untouched | -
pegasus: a second run finishes a stopped one | pegasus   | pegasus_half_registered       | pegasus                   | 0    | pegasus_registered             | -
pegasus: no server                       | pegasus       | pegasus_down                  | pegasus                   | 1    | unchanged                      | Cannot connect to CIM Server
pegasus: cimconfig refuses providerDir   | pegasus       | pegasus_provider_dir_gone     | pegasus                   | 1    | -                              | Invalid property value
pegasus: no namespace                    | pegasus       | pegasus_without_namespace     | pegasus                   | 1    | unchanged only_queries         | no namespace $KELVORA_NAMESPACE: create it
pegasus: namespace without the schema    | pegasus       | pegasus_without_schema        | pegasus                   | 1    | unchanged only_queries         | compile the DMTF schema into it
pegasus: unregisters                     | pegasus       | pegasus_registered_first      | --unregister              | 0    | pegasus_unregistered           | -
pegasus: unregistering nothing succeeds  | pegasus       | -                             | --unregister pegasus      | 0    | pegasus_unregistered           | was not registered
pegasus: a failing unregister stops it   | pegasus       | pegasus_registered_first pegasus_down | --unregister      | 1    | unchanged                      | Cannot connect to CIM Server
pegasus: dry run                         | pegasus       | -                             | --dry-run                 | 0    | unchanged only_queries         | cimconfig -s providerDir=$module_dir:$other_dir -p
pegasus: dry run of unregistering        | pegasus       | pegasus_registered_first      | --dry-run --unregister    | 0    | unchanged only_queries         | cimprovider -r -m $KELVORA_PEGASUS_MODULE
pegasus: --restart is for sfcb           | pegasus       | -                             | --restart                 | 64   | unchanged only_queries         | -
both brokers found                       | sfcb pegasus  | -                             | -                         | 2    | unchanged only_queries         | nothing changed
both brokers found, unregistering        | sfcb pegasus  | sfcb_registered_first         | --unregister              | 2    | unchanged only_queries         | nothing changed
neither broker found                     | services      | -                             | -                         | 2    | unchanged only_queries         | nothing changed
a named broker without its tools         | sfcb          | -                             | pegasus                   | 1    | unchanged only_queries         | cimmof
an unknown argument                      | sfcb          | -                             | --force                   | 64   | unchanged only_queries         | --force
help                                     | -             | -                             | --help                    | 0    | unchanged only_queries         | $class_mof
EOF
echo "kelvoracim-register ok"
