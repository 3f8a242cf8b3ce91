# Writes a Debian changelog (deploy/debian/changelog) as an RPM %changelog:
# per entry "* <day> <month> <date> <year> <maintainer> - <version>-<release>",
# then its items as "- ..." with their continuation lines, newest first as in
# the Debian file. A version that has no revision takes <release>.
# Usage: awk -v release=<release> -f rpm-changelog.awk debian/changelog
/^[^ \t]/ {
  version = $0
  sub(/^[^(]*\(/, "", version)
  sub(/\).*$/, "", version)
  if (version !~ /-/) version = version "-" release
  items = ""
  next
}
# rpm expands macros in the changelog: a '%' of the text is written "%%".
/^  \* / { items = items "- " escaped(substr($0, 5)) "\n"; next }
/^    / { items = items "  " escaped(substr($0, 5)) "\n"; next }
/^ -- / {
  # " -- Name <address>  Sat, 19 Dec 2026 07:30:00 +0000"
  split_at = index($0, ">  ")
  maintainer = substr($0, 5, split_at - 4)
  split(substr($0, split_at + 3), date, /,? +/)
  printf "%s* %s %s %s %s %s - %s\n%s", separator, date[1], date[3], date[2], date[4], maintainer, version, items
  separator = "\n"
}
function escaped(text) { gsub(/%/, "%%", text); return text }
