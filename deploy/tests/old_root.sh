# Sourced by the tests that try the packages on an older system: a minimal
# Debian 11 (bullseye, glibc 2.31) root with the 32-bit runtimes beside the
# 64-bit ones, made once with debootstrap and kept in $KELVORA_OLD_ROOT_CACHE,
# outside any build tree, for every configuration and later runs. Each test
# works in a copy of its own. A test that cannot have the root (not root, or
# no Debian archive serving bullseye) is skipped, saying why.

old_root_suite=bullseye
old_root_mirrors=${KELVORA_DEBIAN_MIRRORS:-"http://deb.debian.org/debian http://archive.debian.org/debian"}
# What the cached root holds; a cache made from another recipe is made again.
old_root_recipe="debootstrap --variant=minbase $old_root_suite; i386: libc6 libgcc-s1 libstdc++6"

skip() { echo "skipped: $*" >&2; exit 77; }

# The first mirror that serves the suite, or a skip saying none does.
old_root_mirror() {
  local mirror
  for mirror in $old_root_mirrors; do
    if wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/$old_root_suite/Release"; then
      echo "$mirror"
      return
    fi
  done
  skip "no Debian archive serves $old_root_suite ($old_root_mirrors): no network, or the suite is gone"
}

# Makes the cached root, unless it is there; the caller holds the lock.
old_root_make() { # <cache dir>
  local cache=$1 made=$1/debian11 new=$1/debian11.new mirror log
  [ "$(cat "$made/.kelvoracim-recipe" 2>/dev/null)" != "$old_root_recipe" ] || return 0
  mirror=$(old_root_mirror) || exit $?
  log=$cache/make.log
  echo "making the Debian 11 root in $made from $mirror (once)"
  rm -rf --one-file-system "$new" # never into a mount a failed debootstrap left
  {
    debootstrap --variant=minbase "$old_root_suite" "$new" "$mirror" &&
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
