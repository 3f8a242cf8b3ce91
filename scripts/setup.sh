#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where missing.
set -euo pipefail

packages=(
  cmake make g++ pkg-config      # build
  libgtest-dev libgmock-dev      # tests
  googletest                     # its sources, built for the 32-bit configuration
  libbenchmark-dev               # benchmarks
  gdb                            # the debugger-wait tests attach a real debugger
  valgrind                       # leak checks
  clang libclang-rt-14-dev       # fuzzing
  g++-multilib                   # the 32-bit build
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
