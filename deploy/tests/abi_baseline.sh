# Sourced by the checks that hold the module to its ABI baseline: the symbol
# versions above it, among those a file or package needs.

# Prints each of the versions on standard input (GLIBC_2.34, GLIBCXX_3.4.30...)
# that the baseline does not allow: newer than the baseline's version of the
# same runtime, or of a runtime the baseline does not name (GLIBC_PRIVATE).
above_baseline() { # <baseline versions...>
  local version family number allowed newest
  while read -r version; do
    family=${version%_*} number=${version##*_}
    allowed=
    for newest in "$@"; do [ "${newest%_*}" != "$family" ] || allowed=${newest##*_}; done
    if [ -z "$allowed" ] || [[ ! $number =~ ^[0-9]+(\.[0-9]+)*$ ]] ||
       [ "$(printf '%s\n%s\n' "$allowed" "$number" | sort -V | tail -n 1)" != "$allowed" ]; then
      echo "$version"
    fi
  done
}
