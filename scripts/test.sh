#!/usr/bin/env bash
# Builds and runs the whole test suite in every configuration, all with
# warnings as errors:
#   normal  the plain build (also runs the valgrind leak check)
#   asan    address and undefined-behaviour sanitizers
#   tsan    thread sanitizer (also runs the soak)
#   m32     a 32-bit build: record layout, discovery and conversions as on 64-bit
#   fuzz    clang with libFuzzer, each fuzz target for a bounded time
# Usage: scripts/test.sh [CONFIG...]   (default: all of them, in that order)
# Each configuration asked for runs, whatever the ones before it came to; a
# line per configuration ends the output, and the exit status is 1 when any failed.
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

# Builds and tests one configuration; fails when any step does.
run_config() { # <config>
  local dir="build/$1" args
  mapfile -t args < <(cmake_args_of "$1")
  echo "==== $1 build ($dir)"
  cmake -S . -B "$dir" -DKELVORA_WERROR=ON "${args[@]}" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
  # CTest lists skipped tests without the reasons they printed.
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       /^skipped: / { print "skipped " test ": " substr($0, 10) }' "$dir/Testing/Temporary/LastTest.log"
  return "$status"
}

# Every configuration asked for runs, whatever an earlier one came to.
for config in "${configs[@]}"; do cmake_args_of "$config" >/dev/null; done
results=() failed=0
for config in "${configs[@]}"; do
  if run_config "$config"; then
    results+=("$config: passed")
  else
    results+=("$config: FAILED")
    failed=1
  fi
done
echo "==== results"
printf '%s\n' "${results[@]}"
exit "$failed"
