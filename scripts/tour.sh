#!/usr/bin/env bash
# A tour of the provider on a simulated host of three GPUs, through
# kelvora-cli: listing, a VF-count change, what reached the driver, and the
# refusals. Usage: scripts/tour.sh PATH-TO-kelvora-cli
set -euo pipefail
cli="$1"

host=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-host.XXXXXX")
trap 'rm -rf "$host"' EXIT

# Echoes a command line, then runs it; a non-zero status is shown, not fatal.
show() {
  echo "\$ kelvora-cli $*"
  "$cli" --sim "$host" "$@" 2>&1 || echo "(exit status $?)"
  echo
}

show sim init --gpus 3
show sim show
show ein
show ei
show gi 5e:00.0
"$cli" --sim "$host" sim events --clear
show gi 5e:00.0 4
show sim events
show ei vfnum
show sim set 1 --refuse-set
show gi 5e:00.0 8
show gi 5e:00.0 -- -1
show gi 00:00.0
