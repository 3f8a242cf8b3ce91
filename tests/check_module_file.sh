#!/usr/bin/env bash
# Checks the built module file: its SONAME, that it exports exactly the
# provider's public symbols, and that its symbol table still names the
# debugger flag.
set -euo pipefail
module="$1"

fail() { echo "FAIL: $*" >&2; exit 1; }

soname=$(readelf -d "$module" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
[ "$soname" = "libkelvoracim.so.1" ] || fail "SONAME is '$soname'"

expected="KelvoraCIMCleanup
KelvoraCIMCreateInstance
KelvoraCIMDeleteInstance
KelvoraCIMEnumInstanceNames
KelvoraCIMEnumInstances
KelvoraCIMExecQuery
KelvoraCIMGetInstance
KelvoraCIMInit
KelvoraCIMModifyInstance
KelvoraCIM_Create_InstanceMI
dev_list
devpathlist
enum_device
find_node_by_pf_bdf
retrieve_device_info
submit_vfnum_change
update_node"
actual=$(nm -D --defined-only "$module" | awk '{print $3}' | sed 's/@.*//' | LC_ALL=C sort -u)
[ "$actual" = "$expected" ] || fail "exported symbols differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"

nm "$module" | grep -E ' [bBdD] waitDebug$' >/dev/null || fail "the symbol table has no waitDebug"
echo "module file ok: SONAME $soname, $(echo "$actual" | wc -l) exports, waitDebug named"
