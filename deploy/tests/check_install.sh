#!/usr/bin/env bash
# Checks what the provider ships: `cmake --install` and both CPack packages
# hold exactly the module (real file, SONAME link and the lib<name>.so link
# brokers load) in the provider directory, the three deploy files and the
# registration script, and the shipped module still exports its factory and
# keeps its symbol table. The packages stay in <package-dir> for later tests.
# Usage: check_install.sh <build-dir> <provider-dir> <data-dir> <loaded-name>
#                         <soname> <real-file-name> <factory> <register-script>
#                         <package-dir>
set -euo pipefail
build=$1 provider_dir=$2 data_dir=$3 loaded=$4 soname=$5 real=$6 factory=$7 register=$8 packages=$9

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The expected contents under <prefix>: files, and links with their targets.
expected_under() {
  local prefix=$1 dir=$provider_dir
  case $dir in /*) ;; *) dir="$prefix$dir" ;; esac
  LC_ALL=C sort <<EOF
$dir/$loaded -> $soname
$dir/$soname -> $real
$dir/$real
$prefix$data_dir/mof/KELVORA_CIM.mof
$prefix$data_dir/pegasus/KELVORA_CIM_Registration.mof
$prefix$data_dir/sfcb/KELVORA_CIM.reg
$prefix$register
EOF
}
# A `tar tv`-style listing (tar tzvf, dpkg-deb -c) as the same shape, without
# directories; <strip> is a leading path part to drop.
listing_shape() {
  awk -v strip="$1" 'substr($1, 1, 1) != "d" {
      $1 = $2 = $3 = $4 = $5 = ""; line = substr($0, 6)
      if (index(line, strip) == 1) line = substr(line, length(strip) + 1)
      print line }' | LC_ALL=C sort
}
same() { # <what> <expected> <actual>
  [ "$2" = "$3" ] || fail "$1 differs from the expected layout:"$'\n'"$(diff <(echo "$2") <(echo "$3"))"
}
# The module inside an unpacked tree: the broker's name resolves to the real
# file, which exports the factory and still names the debugger flag.
# (grep reads nm's whole output: with -q it would stop at the match, and
# under pipefail nm's SIGPIPE would fail the check.)
check_module() { # <what> <path of the lib<name>.so link>
  local target
  target=$(readlink -f "$2")
  { [ -f "$target" ] && [ "$(basename "$target")" = "$real" ]; } || fail "$1: $2 does not resolve to $real"
  nm -D --defined-only "$target" | grep -E " T $factory\$" >/dev/null || fail "$1: $factory is not exported"
  nm "$target" | grep -E ' [bBdD] waitDebug$' >/dev/null || fail "$1: the module was stripped (no waitDebug)"
}
module_in() { # <root> <prefix>
  case $provider_dir in /*) echo "$1$provider_dir/$loaded" ;; *) echo "$1$2$provider_dir/$loaded" ;; esac
}

# 1. cmake --install of the component the packages ship, staged under DESTDIR
# so an absolute provider directory stays inside it.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --component provider >/dev/null
same "cmake --install" "$(expected_under /usr/)" \
  "$(cd "$work/stage" && find . ! -type d -printf '/%P -> %l\n' | sed 's/ -> $//' | LC_ALL=C sort)"
check_module "cmake --install" "$(module_in "$work/stage" /usr/)"

# 2. The packages, built from the build tree's CPack configuration into <package-dir>.
rm -rf "$packages"
cpack --config "$build/CPackConfig.cmake" -G "TGZ;DEB" -B "$packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
tgz=$(ls "$packages"/*.tar.gz) deb=$(ls "$packages"/*.deb)
top=$(basename "$tgz" .tar.gz)/
case $provider_dir in /*) tgz_prefix=/usr/ ;; *) tgz_prefix="" ;; esac
same "$(basename "$tgz")" "$(expected_under "$tgz_prefix" | sed 's|^/||')" \
  "$(tar tzvf "$tgz" | listing_shape "$top")"
same "$(basename "$deb")" "$(expected_under /usr/)" "$(dpkg-deb -c "$deb" | listing_shape .)"

mkdir "$work/tgz" "$work/deb"
tar xzf "$tgz" -C "$work/tgz"
dpkg-deb -x "$deb" "$work/deb"
check_module "$(basename "$tgz")" "$(module_in "$work/tgz/$top" "$tgz_prefix")"
check_module "$(basename "$deb")" "$(module_in "$work/deb" /usr/)"
for field in Package:kelvoracim Section:admin; do
  [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "$(basename "$deb"): $field expected"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$(basename "$deb") names no maintainer"
echo "install and packages ok: $(basename "$tgz"), $(basename "$deb")"
