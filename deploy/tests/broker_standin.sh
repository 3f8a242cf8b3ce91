#!/bin/sh
# Stands in for the broker tool it is called as (a link named sfcbstage,
# cimmof, systemctl...): the arguments, exit statuses and messages of the real
# tools as measured, acting on a small broker kept in files under
# $KELVORA_STANDIN_DIR, which a test arranges to make a tool fail or find a
# registration already there. Every call is appended to $KELVORA_STANDIN_DIR/log;
# a tool named in $KELVORA_STANDIN_DIR/failing fails before it does anything.
set -eu
state=$KELVORA_STANDIN_DIR
tool=${0##*/}
printf '%s\n' "$tool $*" >>"$state/log"
if grep -qx -- "$tool" "$state/failing" 2>/dev/null; then
  echo "$tool: failing as the test arranged" >&2
  exit 1
fi
# What a broker holds of a definition: the checksum of the file it came from.
checksum_of() { cksum <"$1" | sed 's/ .*//'; }

# --- sfcb: a staging directory, the schema, and what sfcbrepos builds ----------
stage=$state/sfcb/stage
# The schema lies in sfcb's share directory, share/sfcb beside its tools' directory.
schema=$(dirname -- "$(dirname -- "$0")")/share/sfcb
# sfcbstage and sfcbunstage: [-h] [-s stagingdir] [-n namespace] [-r regfile] mof...
staging_options() {
  ns=root/cimv2 reg=
  while getopts hs:n:r: option; do
    case $option in
      h) echo "usage: $tool [-h] [-s stagingdir] [-n namespace] [-r regfile] mof ..."
         echo "       -s stagingdir  [$stage]"; exit 0 ;;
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
  if [ "${1-}" != -f ]; then
    printf 'Do you want to rebuild the repository? [yes/no] '
    read -r answer || exit 2
    [ "$answer" = yes ] || exit 2
  fi
  if [ ! -f "$stage/default.reg" ] || [ ! -f "$schema/CIM_Schema.mof" ]; then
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
need_server() {
  [ -f "$pegasus/running" ] || { echo "$tool: Cannot connect to CIM Server." >&2; exit 1; }
}
# The namespace's option of cimmof (-nNS or -n NS) and cimcli (-n NS).
namespace_option() {
  ns=root/cimv2
  while [ $# -gt 0 ]; do
    case $1 in -n) ns=$2; shift ;; -n*) ns=${1#-n} ;; *) args="${args-} $1" ;; esac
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
  args=; namespace_option "$@"
  dir=$(namespace_dir "$ns")
  [ -d "$dir" ] || { echo "Error trying to create Qualifier Key: CIM_ERR_INVALID_NAMESPACE: $ns" >&2; exit 1; }
  for file in $args; do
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
    done <<EOF
$items
EOF
  done
}
cimprovider() {
  need_server
  [ "$1 $2" = "-r -m" ] || exit 1
  interop=$(namespace_dir root/PG_InterOp)
  if [ ! -f "$interop/PG_ProviderModule.$3" ]; then
    echo "Specified provider module was not registered." >&2
    exit 1
  fi
  grep -lx -- "$3" "$interop"/* | while read -r file; do rm -f "$file"; done
  echo "Provider module deleted successfully."
}
cimconfig() {
  need_server
  case "$1 $2" in
    "-g providerDir")
      if [ "${3-}" = -p ]; then echo "Planned value: $(cat "$pegasus/providerDir.planned")"
      else echo "Current value: $(cat "$pegasus/providerDir")"; fi ;;
    "-s providerDir="*)
      value=${2#providerDir=}
      old_ifs=$IFS IFS=:
      # Relative entries are refused: the server's working directory is not its home.
      for entry in $value; do
        case $entry in /*) [ -d "$entry" ] && [ -r "$entry" ] ;; *) false ;; esac ||
          { echo "Invalid property value: providerDir=$value" >&2; exit 1; }
      done
      IFS=$old_ifs
      printf '%s\n' "$value" >"$pegasus/providerDir.planned" ;;
    *) exit 1 ;;
  esac
}
# The exit status is the CIM status: 3 no such namespace, 6 no such class.
cimcli() {
  need_server
  operation=$1 class=$2; shift 2
  namespace_option "$@"
  dir=$(namespace_dir "$ns")
  [ -d "$dir" ] || { echo "cimcli CIMException: CIM_ERR_INVALID_NAMESPACE: $ns" >&2; exit 3; }
  [ -f "$dir/$class" ] || { echo "cimcli CIMException: CIM_ERR_NOT_FOUND: $class" >&2; exit 6; }
  case $operation in
    gc) echo "class $class" ;;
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
