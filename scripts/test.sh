#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, then builds under the
# address+undefined and the thread sanitizers, all with warnings as errors.
# Usage: scripts/test.sh [normal|asan|tsan ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal asan tsan)

sanitizer_of() {
  case "$1" in
    normal) echo "" ;;
    asan) echo "address,undefined" ;;
    tsan) echo "thread" ;;
    *) echo "unknown configuration: $1" >&2; exit 64 ;;
  esac
}

for config in "${configs[@]}"; do
  dir="build/$config"
  echo "==== $config build ($dir)"
  cmake -S . -B "$dir" -DKELVORA_WERROR=ON -DKELVORA_SANITIZE="$(sanitizer_of "$config")" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
