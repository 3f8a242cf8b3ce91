#!/usr/bin/env bash
# The main job on the bundled stand-ins: builds the module and kelvora-cli,
# then shows what the provider reports on a simulated host of three GPUs,
# including a VF-count change and a refused one. Installs only what that
# build needs: no test or benchmark packages, so their targets stay out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo

build=build/demo
cmake -S . -B "$build" -DKELVORA_WERROR=ON -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvoracim kelvora-cli >/dev/null

exec scripts/tour.sh "$build/cli/kelvora-cli"
