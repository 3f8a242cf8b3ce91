#!/usr/bin/env bash
# Checks the class definition and both brokers' registrations: each file
# parses, and together they name the class, namespace, provider and library
# that the built module really has. A broker with a mismatch loads nothing or
# routes requests nowhere, and says little about why.
# Usage: check_deploy_files.sh <module> <class.mof> <sfcb.reg> <pegasus-registration.mof>
set -euo pipefail
module=$1 class_mof=$2 reg=$3 pegasus_mof=$4
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
facts() { awk -v file="$1" -f "$here/mof_facts.awk" "$1" || fail "$1 does not parse as MOF"; }

# --- the class definition ---------------------------------------------------
class_facts=$(facts "$class_mof")
classes=$(grep '^class ' <<<"$class_facts" || true)
[ "$(wc -l <<<"$classes")" -eq 1 ] || fail "$class_mof must declare exactly one class: $classes"
read -r _ class super <<<"$classes"
[ "$super" = CIM_Sensor ] || fail "$class derives from '$super', not CIM_Sensor"
expected_properties="property $class device_id string key=1 write=0 description=1
property $class pf_bdf string key=0 write=0 description=1
property $class vfnum uint32 key=0 write=0 description=1"
actual_properties=$(grep '^property ' <<<"$class_facts" | LC_ALL=C sort)
[ "$actual_properties" = "$expected_properties" ] ||
  fail "properties of $class differ:"$'\n'"$(diff <(echo "$expected_properties") <(echo "$actual_properties"))"

# --- the sfcb registration: one section, exactly the keys it needs ----------
sections=$(grep -E '^\s*\[' "$reg" || true)
[ "$(wc -l <<<"$sections")" -eq 1 ] || fail "$reg must have exactly one section"
reg_class=$(sed -n 's/^\s*\[\([A-Za-z_][A-Za-z0-9_]*\)\]\s*$/\1/p' <<<"$sections")
[ -n "$reg_class" ] || fail "malformed section line in $reg: $sections"
entries=$(grep -vE '^\s*(\[|#|$)' "$reg")
malformed=$(grep -vE '^\s+[a-z]+:\s*\S.*$' <<<"$entries" || true)
[ -z "$malformed" ] || fail "malformed lines in $reg: $malformed"
keys=$(sed -E 's/^\s+([a-z]+):.*/\1/' <<<"$entries" | LC_ALL=C sort | tr '\n' ' ')
[ "$keys" = "location namespace provider type " ] || fail "$reg has keys '$keys'"
reg_value() { sed -nE "s/^\s+$1:\s*(\S+)\s*$/\1/p" "$reg"; }
reg_provider=$(reg_value provider) reg_location=$(reg_value location)
reg_namespace=$(reg_value namespace)
[ "$(reg_value type)" = instance ] || fail "$reg: type is not instance"

# --- the OpenPegasus registration -----------------------------------------
pegasus_facts=$(facts "$pegasus_mof")
# The value of <property> in the one instance of <class>.
pegasus_value() {
  local n
  n=$(awk -v c="$1" '$1 == "instance" && $3 == c { print $2 }' <<<"$pegasus_facts")
  [ "$(wc -w <<<"$n")" -eq 1 ] || fail "$pegasus_mof needs exactly one instance of $1"
  awk -v n="$n" -v p="$2" '$1 == "value" && $2 == n && $3 == p { $1 = $2 = $3 = ""; print substr($0, 4) }' \
    <<<"$pegasus_facts"
}
[ "$(grep -c '^instance ' <<<"$pegasus_facts")" -eq 3 ] || fail "$pegasus_mof must hold exactly three instances"
pegasus_module=$(pegasus_value PG_ProviderModule Name)
# class property expected value
while read -r cls prop want; do
  got=$(pegasus_value "$cls" "$prop")
  [ "$got" = "$want" ] || fail "$pegasus_mof: $cls.$prop is '$got', expected '$want'"
done <<EOF
PG_ProviderModule InterfaceType CMPI
PG_ProviderModule InterfaceVersion 2.0.0
PG_ProviderModule Location $reg_location
PG_Provider Name $reg_provider
PG_Provider ProviderModuleName $pegasus_module
PG_ProviderCapabilities ProviderModuleName $pegasus_module
PG_ProviderCapabilities ProviderName $reg_provider
PG_ProviderCapabilities ClassName $class
PG_ProviderCapabilities Namespaces $reg_namespace
PG_ProviderCapabilities ProviderType 2
PG_ProviderCapabilities SupportedProperties NULL
PG_ProviderCapabilities SupportedMethods NULL
EOF
for required in "PG_ProviderModule Name" "PG_ProviderModule Vendor" "PG_ProviderModule Version" \
                "PG_ProviderCapabilities CapabilityID"; do
  # shellcheck disable=SC2086
  [ -n "$(pegasus_value $required)" ] || fail "$pegasus_mof: $required is empty"
done

# --- both agree with the module ---------------------------------------------
[ "$reg_class" = "$class" ] || fail "$reg registers class '$reg_class', the MOF declares '$class'"
module_dir=$(dirname "$module")
loaded="$module_dir/lib$reg_location.so"
{ [ -e "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$module")" ]; } ||
  fail "location '$reg_location': brokers load $loaded, which is not the built module"
nm -D --defined-only "$module" | grep -E " T ${reg_provider}_Create_InstanceMI\$" >/dev/null ||
  fail "provider '$reg_provider': the module exports no ${reg_provider}_Create_InstanceMI"
# The module's own literals: the class and namespace of the paths it builds,
# the ancestor it tests for and the properties it sets.
module_strings=$(strings -a "$module")
for name in "$class" "$reg_namespace" CIM_Sensor device_id pf_bdf vfnum; do
  grep -qFx -- "$name" <<<"$module_strings" || fail "the module never uses the name '$name'"
done
echo "deploy files ok: class $class : $super in $reg_namespace, provider $reg_provider in lib$reg_location.so"
