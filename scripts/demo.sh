#!/usr/bin/env bash
# The main job on the bundled stand-ins: builds the module and kelvora-cli,
# then shows what the provider reports on a simulated host of three GPUs,
# including a VF-count change and a refused one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=build/normal
cmake -S . -B "$build" -DKELVORA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvoracim kelvora-cli >/dev/null

host=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-host.XXXXXX")
trap 'rm -rf "$host"' EXIT
cli="$build/cli/kelvora-cli"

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
