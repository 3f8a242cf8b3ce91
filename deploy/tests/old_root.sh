# Sourced by the tests that try the packages on an older system: a minimal
# Debian 11 (bullseye, glibc 2.31) root with the 32-bit runtimes beside the
# 64-bit ones, made once with debootstrap and kept in $KELVORA_OLD_ROOT_CACHE,
# outside any build tree, for every configuration and later runs. Each test
# works in a copy of its own. A test that cannot have the root (not root, or
# no Debian archive serving bullseye) is skipped, saying why. The archive is
# one this host's apt uses (KELVORA_DEBIAN_MIRRORS, a list of URIs, overrides
# them), else debootstrap's own default.

old_root_suite=bullseye
# What the cached root holds; a cache made from another recipe is made again.
old_root_recipe="debootstrap --variant=minbase $old_root_suite; i386: libc6 libgcc-s1 libstdc++6"

skip() { echo "skipped: $*" >&2; exit 77; }

# The URIs of this host's apt sources, each once: one-line entries of
# sources.list and sources.list.d/*.list ("deb [options] URI suite ..."), and
# the enabled deb stanzas of sources.list.d/*.sources.
apt_source_uris() { # [<apt configuration dir>]
  local dir=${1:-/etc/apt} file
  {
    for file in "$dir/sources.list" "$dir"/sources.list.d/*.list; do
      [ -f "$file" ] || continue
      sed -n 's/^[[:space:]]*deb\([[:space:]]\+\[[^]]*\]\)\?[[:space:]]\+\([^[:space:]]\+\).*/\2/p' "$file"
    done
    for file in "$dir"/sources.list.d/*.sources; do
      [ -f "$file" ] || continue
      awk 'function stanza_done() {
             if (types ~ / deb( |$)/ && enabled != "no") print uris
             types = uris = enabled = "" }
           /^#/ { next }
           /^[[:space:]]*$/ { stanza_done(); next }
           tolower($1) == "types:" { $1 = ""; types = $0 }
           tolower($1) == "uris:" { $1 = ""; uris = $0 }
           tolower($1) == "enabled:" { enabled = tolower($2) }
           END { stanza_done() }' "$file" | tr -s ' \t' '\n\n'
    done
  } | awk 'NF && !seen[$0]++'
}

# Whether <archive> serves the suite: its Release file is there.
serves_suite() { # <archive URI>
  case $1 in
    file:*) [ -f "${1#file:}/dists/$old_root_suite/Release" ] ;;
    *) wget -q -T 20 -t 2 -O /dev/null "$1/dists/$old_root_suite/Release" ;;
  esac
}

# The first of the host's archives that serves the suite; nothing when the
# host names none (debootstrap then takes its own default); a skip when none
# of those it names does.
old_root_mirror() {
  local archives archive
  archives=${KELVORA_DEBIAN_MIRRORS:-$(apt_source_uris)}
  [ -n "$archives" ] || return 0
  for archive in $archives; do
    if serves_suite "$archive"; then
      echo "$archive"
      return
    fi
  done
  skip "none of this host's Debian archives serves $old_root_suite (${archives//$'\n'/ }): no network, or" \
    "the suite is gone from them (KELVORA_DEBIAN_MIRRORS names others)"
}

# Makes the cached root, unless it is there; the caller holds the lock.
old_root_make() { # <cache dir>
  local cache=$1 made=$1/debian11 new=$1/debian11.new mirror log
  [ "$(cat "$made/.kelvoracim-recipe" 2>/dev/null)" != "$old_root_recipe" ] || return 0
  mirror=$(old_root_mirror) || exit $?
  log=$cache/make.log
  echo "making the Debian 11 root in $made from ${mirror:-the default archive of debootstrap} (once)"
  rm -rf --one-file-system "$new" # never into a mount a failed debootstrap left
  {
    debootstrap --variant=minbase "$old_root_suite" "$new" ${mirror:+"$mirror"} &&
      in_root "$new" dpkg --add-architecture i386 &&
      in_root "$new" apt-get -o Acquire::Check-Valid-Until=false update -q && # an archived suite's Release has expired
      DEBIAN_FRONTEND=noninteractive in_root "$new" apt-get install -y -q --no-install-recommends \
        libc6:i386 libgcc-s1:i386 libstdc++6:i386 &&
      in_root "$new" apt-get clean
  } >"$log" 2>&1 || fail "making the Debian 11 root failed (see $log):"$'\n'"$(tail -n 20 "$log")"
  echo "$old_root_recipe" >"$new/.kelvoracim-recipe"
  rm -rf --one-file-system "$made"
  mv "$new" "$made"
}

# Copies the root to <destination>, making it first where needed.
old_root_copy() { # <destination>
  [ "$(id -u)" = 0 ] || skip "making and entering a Debian 11 root (debootstrap, chroot) needs root"
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/setup.sh installs it)"
  local cache=${KELVORA_OLD_ROOT_CACHE:?}
  mkdir -p "$cache"
  (
    flock 9
    old_root_make "$cache"
    cp -a "$cache/debian11/." "$1"
  ) 9>"$cache/lock" || exit $?
}

# Runs a command inside <root>, with a plain environment.
in_root() { # <root> <command...>
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C \
    ${DEBIAN_FRONTEND:+DEBIAN_FRONTEND=$DEBIAN_FRONTEND} "$@"
}
