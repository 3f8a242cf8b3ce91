#!/bin/sh
# Stands in for the broker tool it is called as (a link named sfcbstage,
# cimmof, systemctl...): the arguments, exit statuses and messages of the real
# tools as measured, acting on a small broker kept in files under
# $KELVORA_STANDIN_DIR, which a test arranges to make a tool fail or find a
# registration already there. Every call is appended to $KELVORA_STANDIN_DIR/log;
# a tool named in $KELVORA_STANDIN_DIR/failing (a line "<tool>", or "<tool>
# <first argument>" for those calls only) fails before it does anything.
set -eu
state=$KELVORA_STANDIN_DIR
tool=${0##*/}
printf '%s\n' "$tool $*" >>"$state/log"
if grep -qxF -e "$tool" -e "$tool ${1-}" "$state/failing" 2>/dev/null; then
  echo "$tool: failing as the test arranged" >&2
  exit 1
fi
# What a broker holds of a definition: the checksum of the file it came from.
checksum_of() { cksum <"$1" | sed 's/ .*//'; }

# --- sfcb: a staging directory, the schema, and what sfcbrepos builds ----------
# The tools' default directories lie under the prefix their directory is in:
# the stage in <prefix>/var/lib/sfcb/stage, the schema in
# <prefix>/share/sfcb/CIM (sfcbrepos's -c default).
prefix=$(dirname -- "$(dirname -- "$0")")
stage=$prefix/var/lib/sfcb/stage
schema=$prefix/share/sfcb/CIM
help_texts=$(dirname -- "$(readlink -f -- "$0")")/sfcb-1.3.11-help
# -h prints sfcb 1.3.11's help verbatim, as its #!/bin/sh script does where
# /bin/sh is dash or bash ($state/sfcb/shell may name the other one), with
# this prefix in it; exit status 0.
sfcb_help() {
  shell=$(cat "$state/sfcb/shell" 2>/dev/null) || shell=$(readlink -f /bin/sh)
  shell=${shell##*/}
  case $shell in dash | bash) ;; *) not_measured "-h where /bin/sh is $shell" ;; esac
  with_prefix <"$help_texts/$tool.$shell.stderr" >&2
  with_prefix <"$help_texts/$tool.$shell.stdout"
  exit 0
}
with_prefix() {
  PREFIX=$prefix awk '{
    line = $0; out = ""
    while ((at = index(line, "<prefix>")) > 0) {
      out = out substr(line, 1, at - 1) ENVIRON["PREFIX"]; line = substr(line, at + 8) }
    print out line }'
}
# sfcbstage and sfcbunstage: [-h] [-s stagingdir] [-n namespace] [-r regfile] mof...
staging_options() {
  ns=root/cimv2 reg=
  while getopts hs:n:r: option; do
    case $option in
      h) sfcb_help ;;
      s) stage=$OPTARG ;;
      n) ns=$OPTARG ;;
      r) reg=$OPTARG ;;
      *) exit 1 ;;
    esac
  done
}
sfcbstage() {
  staging_options "$@"; shift $((OPTIND - 1))
  [ -z "$reg" ] || cp "$reg" "$stage/regs/"
  mkdir -p "$stage/mofs/$ns"
  for mof; do cp "$mof" "$stage/mofs/$ns/"; done
}
# As the real one: names are taken inside the stage, so a path removes the
# file at that path instead.
sfcbunstage() {
  staging_options "$@"; shift $((OPTIND - 1))
  [ -z "$reg" ] || (cd "$stage/regs" && rm -f "$reg")
  for mof; do (cd "$stage/mofs/$ns" 2>/dev/null && rm -f "$mof") || true; done
}
# Builds the registry (a line per class section of default.reg and each staged
# .reg) and the repository (a line per staged MOF: namespace/file checksum).
sfcbrepos() {
  case ${1-} in
    -h) sfcb_help ;;
    -f) ;;
    *) printf 'Do you want to rebuild the repository? [yes/no] '
       read -r answer || exit 2
       [ "$answer" = yes ] || exit 2 ;;
  esac
  if [ ! -d "$stage" ] || [ ! -f "$stage/default.reg" ] || [ ! -f "$schema/CIM_Schema.mof" ]; then
    echo "Could not find required staging files" >&2
    exit 1
  fi
  cat "$stage/default.reg" "$stage"/regs/*.reg 2>/dev/null |
    sed -n 's/^[[:space:]]*\[\(.*\)\][[:space:]]*$/\1/p' >"$state/sfcb/registry"
  (cd "$stage/mofs" && find . -name '*.mof' | sed 's|^\./||' | LC_ALL=C sort |
     while read -r mof; do echo "$mof $(checksum_of "$mof")"; done) >"$state/sfcb/repository"
}

# --- OpenPegasus: a running server, providerDir, namespaces of named items ------
pegasus=$state/pegasus
# A namespace is a directory of files named after its classes and instances,
# each holding the module it belongs to and the checksum of its MOF file.
namespace_dir() { printf '%s/ns/%s' "$pegasus" "$(printf '%s' "$1" | tr / '#')"; }
running() { [ -f "$pegasus/running" ]; }
need_server() {
  running || { echo "$tool: Cannot connect to CIM Server." >&2; exit 1; }
}
# Sets ns to the namespace option of cimmof (-nNS or -n NS) and cimcli (-n
# NS), file to the last other argument.
namespace_option() {
  ns=root/cimv2 file=
  while [ $# -gt 0 ]; do
    case $1 in -n) ns=$2; shift ;; -n*) ns=${1#-n} ;; *) file=$1 ;; esac
    shift
  done
}
# Prints what a MOF file declares, a line each: "class NAME SUPER" and
# "instance CLASS KEY" (the instance's Name, or CapabilityID).
mof_items() {
  awk '$1 == "class" { print "class", $2, $4 }
       $1 == "instance" && $2 == "of" { cls = $3; key = "" }
       cls != "" && key == "" && ($1 == "Name" || $1 == "CapabilityID") {
         key = $3; gsub(/[";]/, "", key); print "instance", cls, key }' "$1"
}
# Each instance of a registration belongs to the module the file names first.
module_of() { awk '$1 == "Name" { gsub(/[";]/, "", $3); print $3; exit }' "$1"; }
cimmof() {
  need_server
  namespace_option "$@"
  dir=$(namespace_dir "$ns")
  [ -d "$dir" ] || { echo "Error trying to create Qualifier Key: CIM_ERR_INVALID_NAMESPACE: $ns" >&2; exit 1; }
  module=$(module_of "$file") items=$(mof_items "$file")
  while read -r kind name other; do
    [ -n "$kind" ] || continue
    case $kind in
      class) item=$name
        [ -z "$other" ] || [ -f "$dir/$other" ] ||
          { echo "Error: superclass $other of $name not found" >&2; exit 1; } ;;
      *) item=$name.$other ;;
    esac
    # As the real one: what is there stays, with a warning and exit status 0.
    if [ ! -f "$dir/$item" ]; then printf '%s\n%s\n' "$module" "$(checksum_of "$file")" >"$dir/$item"
    elif [ "$kind" = class ]; then echo "Warning: Class $name already exists in the repository" >&2
    else echo "Warning: the instance already exists. In this implementation, that means it cannot be changed" >&2; fi
  done <<ITEMS
$items
ITEMS
}
cimprovider() {
  need_server
  [ "$1 $2" = "-r -m" ] || exit 1
  interop=$(namespace_dir root/PG_InterOp)
  if [ ! -f "$interop/PG_ProviderModule.$3" ]; then
    echo "Specified provider module was not registered." >&2
    exit 1
  fi
  grep -lx -- "$3" "$interop"/* | while read -r item; do rm -f "$item"; done
  echo "Provider module deleted successfully."
}

# providerDir: the current value (what the running server resolves a module's
# library against) in providerDir, the planned one (what the next start makes
# current) in providerDir.planned, absent while no value is set: the default
# is then the relative lib. The server's home is $pegasus/home, its working
# directory $pegasus/server-wd.
provider_dir_value() { # <file>
  if [ -f "$1" ]; then cat "$1"; else echo lib; fi
}
# Whether every entry of <value> is an existing readable directory, as the
# process checking it resolves them: a value that does not start with '/' is
# first taken relative to <home>, where given, as a whole; every relative
# entry left is relative to <working directory>.
provider_dir_valid() { # <value> <working directory> [<home>]
  value=$1
  [ -n "$value" ] || return 1
  case $value in /*) ;; *) [ -z "${3-}" ] || value=$3/$value ;; esac
  while IFS= read -r entry; do
    case $entry in /*) ;; *) entry=$2/$entry ;; esac
    [ -d "$entry" ] && [ -r "$entry" ] || return 1
  done <<ENTRIES
$(printf '%s\n' "$value" | tr : '\n')
ENTRIES
}
# The running server checks a value it is sent; cimconfig checks one itself,
# against its own working directory, while no server runs.
provider_dir_valid_for_server() { # <value>
  if running; then provider_dir_valid "$1" "$pegasus/server-wd" "$pegasus/home"
  else provider_dir_valid "$1" "$PWD"; fi
}
invalid_provider_dir() { # <message start> <value>
  echo "$1Invalid property value: providerDir=$2" >&2
  exit 1
}
not_measured() { echo "$tool: the stand-in does not know what $* does" >&2; exit 1; }
not_running() { # <the value: Current or Planned> <what cannot be done>
  echo "$1 value$2 because the CIM server is not running."
  exit 1
}
# cimconfig -g providerDir [-c|-p] | -s providerDir=<dirs> [-c] [-p] | -u providerDir -c|-p
cimconfig() {
  operation=$1 property=$2 current=no planned=no
  shift 2
  for option; do
    case $option in -c) current=yes ;; -p) planned=yes ;; *) exit 1 ;; esac
  done
  case $operation:$property in
    -g:providerDir) get_provider_dir ;;
    -s:providerDir=*) set_provider_dir "${property#providerDir=}" ;;
    -u:providerDir) unset_provider_dir ;;
    *) exit 1 ;;
  esac
}
get_provider_dir() {
  case $current:$planned in
    no:yes)
      # A stopped server's planned value is known only from its file.
      running || [ -f "$pegasus/providerDir.planned" ] || not_running Planned ' can not be determined'
      echo "Planned value: $(provider_dir_value "$pegasus/providerDir.planned")" ;;
    *:no)
      running || not_running Current ' can not be determined'
      echo "Current value: $(provider_dir_value "$pegasus/providerDir")" ;;
    *) not_measured "-g with -c and -p" ;;
  esac
}
# Without -c or -p, -s means -c.
set_provider_dir() { # <value>
  [ "$current$planned" != nono ] || current=yes
  [ "$current" = no ] || running || not_running Current " for the property 'providerDir' can not be set"
  provider_dir_valid_for_server "$1" || invalid_provider_dir "Failed to set the config property.CIM_ERR_FAILED: " "$1"
  if [ "$current" = yes ]; then
    printf '%s\n' "$1" >"$pegasus/providerDir"
    echo "Current value for the property providerDir is set to \"$1\" in CIMServer."
  fi
  [ "$planned" = yes ] || return 0
  printf '%s\n' "$1" >"$pegasus/providerDir.planned"
  if running; then echo "Planned value for the property providerDir is set to \"$1\" in CIMServer."
  else echo "Property 'providerDir' updated in configuration file."; fi
}
unset_provider_dir() {
  case $current:$planned in
    no:yes)
      rm -f "$pegasus/providerDir.planned"
      echo "Property 'providerDir' is unset in the configuration file." ;;
    yes:no)
      running || not_measured "-u -c with the server stopped, beyond its exit status"
      rm -f "$pegasus/providerDir"
      echo "Current value for the property 'providerDir' is set to default value in CIMServer." ;;
    *) not_measured "-u without one of -c and -p" ;;
  esac
}
# cimserver starts the server, which checks the planned providerDir and makes
# it current; cimserver -s stops it, checking the current value only. Each
# resolves a relative entry as the process it runs in, in its own working
# directory.
cimserver() {
  case ${1-} in
    '')
      ! running || { echo "Unable to start CIMServer. CIMServer is already running." >&2; exit 1; }
      value=$(provider_dir_value "$pegasus/providerDir.planned")
      provider_dir_valid "$value" "$PWD" "$pegasus/home" || invalid_provider_dir "cimserver not started: " "$value"
      if [ -f "$pegasus/providerDir.planned" ]; then cp "$pegasus/providerDir.planned" "$pegasus/providerDir"
      else rm -f "$pegasus/providerDir"; fi
      : >"$pegasus/running" ;;
    -s)
      running || { echo "Unable to connect to CIM Server.  CIM Server may not be running." >&2; exit 1; }
      value=$(provider_dir_value "$pegasus/providerDir")
      provider_dir_valid "$value" "$PWD" "$pegasus/home" || invalid_provider_dir "cimserver not started: " "$value"
      rm "$pegasus/running"
      echo "CIM Server stopped." ;;
    *) exit 1 ;;
  esac
}
# The exit status is the CIM status: 3 no such namespace, 6 no such class or
# instance. gi takes an instance by its one key, CLASS.KEY="VALUE", and prints
# nothing: what the real one prints is not known.
cimcli() {
  need_server
  operation=$1 class=$2; shift 2
  namespace_option "$@"
  dir=$(namespace_dir "$ns")
  item=$class
  [ "$operation" != gi ] || item=${class%%.*}.$(printf '%s' "${class#*=}" | tr -d '"')
  [ -d "$dir" ] || { echo "cimcli CIMException: CIM_ERR_INVALID_NAMESPACE: $ns" >&2; exit 3; }
  [ -f "$dir/$item" ] || { echo "cimcli CIMException: CIM_ERR_NOT_FOUND: $class" >&2; exit 6; }
  case $operation in
    gc) echo "class $class" ;;
    gi) ;;
    dc) rm -f "$dir/$class" ;;
    *) exit 1 ;;
  esac
}

# --- Service managers: the units listed in $KELVORA_STANDIN_DIR/services --------
known_service() { grep -qx -- "$1" "$state/services" 2>/dev/null; }
systemctl() {
  known_service "$2" || { echo "Failed to $1 $2.service: Unit $2.service not found." >&2; exit 5; }
}
service() {
  known_service "$1" || { echo "$1: unrecognized service" >&2; exit 1; }
}

"$tool" "$@"
