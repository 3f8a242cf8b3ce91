#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, where missing.
# Usage: scripts/setup.sh [SET...]
#   demo   building the module, the driver simulator and kelvora-cli
#   tests  the whole test suite in every configuration, benchmarks included
#          (the default)
set -euo pipefail

# One list per purpose; a set names the lists it needs.
build=(
  cmake make g++                 # the module, the simulator, the test broker
  nlohmann-json3-dev             # kelvora-cli's JSON output (header-only)
  libcli11-dev                   # kelvora-cli's option parser (header-only)
)
tests=(
  libgtest-dev libgmock-dev      # the test suites
  googletest                     # its sources, built for the 32-bit configuration
  gdb                            # the debugger-wait tests attach a real debugger
  valgrind                       # leak checks
  clang libclang-rt-14-dev       # fuzzing
  g++-multilib                   # the 32-bit build
  binutils                       # readelf: the module's ABI baseline
  rpm                            # rpmbuild for the RPM, rpm to inspect and install it
  lintian                        # the .deb as a distribution checks it
  rpmlint                        # the RPM as a distribution checks it
  debootstrap                    # a Debian 11 root to install the packages on
)
bench=(
  libbenchmark-dev               # the benchmarks, built in the normal configuration
)

# Adds the packages of a set to `packages`.
add_set() {
  case "$1" in
    demo) packages+=("${build[@]}") ;;
    tests) packages+=("${build[@]}" "${tests[@]}" "${bench[@]}") ;;
    *) echo "setup: unknown package set '$1' (demo or tests)" >&2; exit 64 ;;
  esac
}

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(tests)
packages=()
for set in "${sets[@]}"; do
  add_set "$set"
done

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
