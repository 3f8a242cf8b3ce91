#!/usr/bin/env bash
# Checks what the provider ships: `cmake --install` and the three CPack
# packages hold exactly the module (real file, SONAME link and the
# lib<name>.so link brokers load) in the provider directory (the RPM's own),
# the three deploy files, the registration script, its man page, the
# copyright notice and the changelog (and the .deb its lintian override), and
# the shipped module still exports its factory and keeps its symbol table.
# The RPM owns no directory the system owns, nor the provider directory. The .deb and the RPM hold the
# settings file (mode 0644, root's) as a configuration file kept on upgrade. The project's version is each
# package's, the man page's and `kelvoracim-register --version`'s. cpack run
# from elsewhere leaves nothing there: the packages land in the build tree.
# The packages stay in <package-dir> for later tests.
# Usage: check_install.sh <build-dir> <provider-dir> <data-dir> <loaded-name>
#                         <soname> <real-file-name> <factory> <register-script>
#                         <package-dir> <rpm-provider-dir> <doc-dir> <man-page>
#                         <version> <settings-file>
set -euo pipefail
build=$1 provider_dir=$2 data_dir=$3 loaded=$4 soname=$5 real=$6 factory=$7 register=$8 packages=$9
rpm_provider_dir=${10} doc_dir=${11} man_page=${12} version=${13} settings=${14}

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The expected contents under <prefix>: files, and links with their targets.
expected_under() { # <prefix> [<provider-dir>]
  local prefix=$1 dir=${2:-$provider_dir}
  case $dir in /*) ;; *) dir="$prefix$dir" ;; esac
  LC_ALL=C sort <<EOF
$dir/$loaded -> $soname
$dir/$soname -> $real
$dir/$real
$prefix$data_dir/mof/KELVORA_CIM.mof
$prefix$data_dir/pegasus/KELVORA_CIM_Registration.mof
$prefix$data_dir/sfcb/KELVORA_CIM.reg
$prefix$register
$prefix$man_page
$prefix$doc_dir/copyright
$prefix$doc_dir/changelog.gz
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
# file, which exports the factory and still names the debugger flag, with its type.
# (grep reads nm's whole output: with -q it would stop at the match, and
# under pipefail nm's SIGPIPE would fail the check.)
check_module() { # <what> <path of the lib<name>.so link>
  local target
  target=$(readlink -f "$2")
  { [ -f "$target" ] && [ "$(basename "$target")" = "$real" ]; } || fail "$1: $2 does not resolve to $real"
  nm -D --defined-only "$target" | grep -E " T $factory\$" >/dev/null || fail "$1: $factory is not exported"
  nm "$target" | grep -E ' [bBdD] waitDebug$' >/dev/null || fail "$1: the module was stripped (no waitDebug)"
  # What a debugger needs to set it: the flag's type, from the debug information.
  local type
  type=$(gdb -batch -nx -ex 'whatis waitDebug' "$target" 2>&1)
  [[ $type = "type = "* && $type != *"unknown type"* ]] || fail "$1: a debugger does not know waitDebug's type: $type"
}
module_in() { # <root> <prefix> [<provider-dir>]
  local dir=${3:-$provider_dir}
  case $dir in /*) echo "$1$dir/$loaded" ;; *) echo "$1$2$dir/$loaded" ;; esac
}

# 1. cmake --install of the component the packages ship, staged under DESTDIR
# so an absolute provider directory stays inside it.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --component provider >/dev/null
same "cmake --install" "$(expected_under /usr/)" \
  "$(cd "$work/stage" && find . ! -type d -printf '/%P -> %l\n' | sed 's/ -> $//' | LC_ALL=C sort)"
check_module "cmake --install" "$(module_in "$work/stage" /usr/)"

# 2. The packages, built from the build tree's CPack configuration into <package-dir>.
rm -rf "$packages"
cpack --config "$build/CPackConfig.cmake" -G "TGZ;DEB;RPM" -B "$packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
tgz=$(ls "$packages"/*.tar.gz) deb=$(ls "$packages"/*.deb) rpm=$(ls "$packages"/*.rpm)
top=$(basename "$tgz" .tar.gz)/
case $provider_dir in /*) tgz_prefix=/usr/ ;; *) tgz_prefix="" ;; esac
same "$(basename "$tgz")" "$(expected_under "$tgz_prefix" | sed 's|^/||')" \
  "$(tar tzvf "$tgz" | listing_shape "$top")"
same "$(basename "$deb")" "$( (expected_under /usr/; echo /usr/share/lintian/overrides/kelvoracim; echo "$settings") | LC_ALL=C sort)" \
  "$(dpkg-deb -c "$deb" | listing_shape .)"
rpm_files() { rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES} -> %{FILELINKTOS}\n]' "$rpm"; }
same "$(basename "$rpm")" "$( (expected_under /usr/ "$rpm_provider_dir"; echo "$settings") | LC_ALL=C sort)" \
  "$(rpm_files | awk '!/^d/ { sub(/^[^ ]+ /, ""); sub(/ -> $/, ""); print }' | LC_ALL=C sort)"
# The RPM's own directories: what an erase may remove. The provider
# directory is the brokers', shared with other providers.
same "the directories $(basename "$rpm") owns" \
  "$(printf '%s\n' "/usr/$doc_dir" "/usr/$data_dir" "/usr/$data_dir"/{mof,pegasus,sfcb} "${settings%/*}" | LC_ALL=C sort)" \
  "$(rpm_files | awk '/^d/ { print $2 }' | LC_ALL=C sort)"

mkdir "$work/tgz" "$work/deb" "$work/rpm"
tar xzf "$tgz" -C "$work/tgz"
dpkg-deb -x "$deb" "$work/deb"
rpm2archive - <"$rpm" | tar xz -C "$work/rpm"
check_module "$(basename "$tgz")" "$(module_in "$work/tgz/$top" "$tgz_prefix")"
check_module "$(basename "$deb")" "$(module_in "$work/deb" /usr/)"
check_module "$(basename "$rpm")" "$(module_in "$work/rpm" /usr/ "$rpm_provider_dir")"
for field in Package:kelvoracim Section:admin; do
  [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "$(basename "$deb"): $field expected"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$(basename "$deb") names no maintainer"

# 3. One version everywhere.
versions="$(dpkg-deb -f "$deb" Version) $(rpm -qp --qf '%{VERSION}' "$rpm") ${top%/}
$(gzip -dc "$work/deb/usr/$man_page" | sed -n 's/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p')
$(dash "$work/stage/usr/$register" --version)"
[ "$versions" = "$version $version kelvoracim-$version-Linux
kelvoracim $version
kelvoracim-register (kelvoracim) $version" ] ||
  fail "the packages, the man page and kelvoracim-register --version do not all say $version:"$'\n'"$versions"

# 3b. The settings file: a conffile, %config(noreplace), 0644 root:root.
[ "$(dpkg-deb -I "$deb" conffiles)" = "$settings" ] || fail "$(basename "$deb"): conffiles is not $settings"
dpkg-deb -c "$deb" | awk -v f=".$settings" '$6 == f && $1 == "-rw-r--r--" && $2 == "root/root" { found = 1 }
                                            END { exit !found }' ||
  fail "$(basename "$deb"): $settings is not -rw-r--r-- root/root"
[ "$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm" |
     awk -v f="$settings" '$NF == f')" = "cn -rw-r--r-- root:root $settings" ] ||
  fail "$(basename "$rpm"): $settings is not %config(noreplace) -rw-r--r-- root:root"

# 4. cpack run elsewhere, as the README runs it, leaves the packages and its
# work tree in the build tree.
mkdir "$work/elsewhere"
(cd "$work/elsewhere" && cpack --config "$build/CPackConfig.cmake" -G TGZ >"$work/cpack-elsewhere.log" 2>&1) ||
  fail "cpack failed:"$'\n'"$(cat "$work/cpack-elsewhere.log")"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "cpack left in the directory it ran in: $(ls -A "$work/elsewhere")"
[ -f "$build/packages/$(basename "$tgz")" ] || fail "cpack did not put $(basename "$tgz") into $build/packages"
echo "install and packages ok: $(basename "$tgz"), $(basename "$deb"), $(basename "$rpm")"
