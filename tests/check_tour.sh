#!/usr/bin/env bash
# Runs the tour and checks the lines a newcomer is meant to see.
set -euo pipefail
output=$(bash "$1" "$2" 2>&1)

expect() {
  grep -qF -- "$1" <<<"$output" || { echo "FAIL: the tour lacks: $1" >&2; echo "$output" >&2; exit 1; }
}
expect 'kelvora/cimv2:KELVORA_CIM.device_id="3b:00.0"'
expect 'kelvora/cimv2:KELVORA_CIM.device_id="86:00.0" device_id="86:00.0",pf_bdf="86:00.0",vfnum=0'
expect 'device_id="5e:00.0",pf_bdf="5e:00.0",vfnum=4'
expect 'request=9 set-gpu-conf num=4 -> 0'
expect 'kelvora/cimv2:KELVORA_CIM.device_id="5e:00.0" device_id="5e:00.0",vfnum=4'
expect 'kelvora-cli: gi: CMPI_RC_ERR_FAILED (1)'
expect 'kelvora-cli: gi: CMPI_RC_ERR_INVALID_PARAMETER (4)'
expect 'kelvora_cim: GetInstance: device_id:  00:00.0 not found!'
echo "tour ok: $(grep -c '^\$ kelvora-cli' <<<"$output") commands"
