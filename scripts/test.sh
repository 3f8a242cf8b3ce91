#!/usr/bin/env bash
# Builds and runs the whole test suite in every configuration, all with
# warnings as errors:
#   normal  the plain build (also runs the valgrind leak check)
#   asan    address and undefined-behaviour sanitizers
#   tsan    thread sanitizer (also runs the soak)
#   m32     a 32-bit build: record layout, discovery and conversions as on 64-bit
#   fuzz    clang with libFuzzer, each fuzz target for a bounded time
# Usage: scripts/test.sh [CONFIG...]   (default: all of them, in that order)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh tests

jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal asan tsan m32 fuzz)

# Prints the cmake arguments of a configuration, one per line.
cmake_args_of() {
  case "$1" in
    normal) ;;
    asan) printf '%s\n' "-DKELVORA_SANITIZE=address,undefined" "-DKELVORA_BUILD_BENCH=OFF" ;;
    tsan) printf '%s\n' "-DKELVORA_SANITIZE=thread" "-DKELVORA_BUILD_BENCH=OFF" ;;
    m32)
      echo "-DCMAKE_C_FLAGS=-m32"
      echo "-DCMAKE_CXX_FLAGS=-m32"
      echo "-DCMAKE_EXE_LINKER_FLAGS=-m32"
      echo "-DCMAKE_SHARED_LINKER_FLAGS=-m32"
      echo "-DCMAKE_MODULE_LINKER_FLAGS=-m32"
      echo "-DKELVORA_BUILD_BENCH=OFF"
      echo "-DKELVORA_GTEST_SOURCE_DIR=/usr/src/googletest"
      ;;
    fuzz)
      echo "-DCMAKE_C_COMPILER=clang"
      echo "-DCMAKE_CXX_COMPILER=clang++"
      echo "-DKELVORA_SANITIZE=address,undefined"
      echo "-DKELVORA_FUZZ=ON"
      echo "-DKELVORA_BUILD_BENCH=OFF"
      ;;
    *) echo "unknown configuration: $1" >&2; exit 64 ;;
  esac
}

for config in "${configs[@]}"; do
  dir="build/$config"
  mapfile -t args < <(cmake_args_of "$config")
  echo "==== $config build ($dir)"
  cmake -S . -B "$dir" -DKELVORA_WERROR=ON "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  # CTest lists skipped tests without the reasons they printed.
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       /^skipped: / { print "skipped " test ": " substr($0, 10) }' "$dir/Testing/Temporary/LastTest.log"
done
