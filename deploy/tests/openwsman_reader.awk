# Reads openwsman.conf as openwsman 2.8.1 does and prints the vendor_namespaces
# mapping it serves, "PREFIX URI" a line in the line's order: section and key
# names in any letter case; a line read up to 1023 characters; an unquoted
# value up to the first '#' or ';', without the blanks around it; a
# double-quoted value between its quotes; the last vendor_namespaces line of
# [cim] in force; a prefix repeated keeps its first URI; one entry without '='
# discards the whole line. What was not measured (single quotes, a quote left
# open, an empty entry) ends the reading with exit status 2.
# Usage: LC_ALL=C awk -f openwsman_reader.awk openwsman.conf
function not_measured(what) {
  print "openwsman_reader: how openwsman reads " what " was not measured" >"/dev/stderr"
  failed = 1
  exit 2
}
function strip(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
{ line = strip(substr($0, 1, 1023)) }
line == "" || line ~ /^[#;]/ { next }
line ~ /^\[/ {
  name = substr(line, 2)
  sub(/\].*$/, "", name)
  in_cim = tolower(strip(name)) == "cim"
  next
}
in_cim && index(line, "=") {
  key = substr(line, 1, index(line, "=") - 1)
  if (tolower(strip(key)) != "vendor_namespaces") next
  value = strip(substr(line, index(line, "=") + 1))
  if (value ~ /^"/) {
    value = substr(value, 2)
    if (!index(value, "\"")) not_measured("a double quote left open")
    value = substr(value, 1, index(value, "\"") - 1)
  } else if (substr(value, 1, 1) == "\047") {
    not_measured("a single-quoted value")
  } else {
    if (match(value, /[#;]/)) value = substr(value, 1, RSTART - 1)
    value = strip(value)
  }
  mapping = value
}
END {
  if (failed) exit 2
  n = mapping == "" ? 0 : split(mapping, entry, ",")
  for (k = 1; k <= n; k++) {
    if (entry[k] == "") not_measured("an empty entry")
    if (!index(entry[k], "=")) exit 0
  }
  for (k = 1; k <= n; k++) {
    prefix = substr(entry[k], 1, index(entry[k], "=") - 1)
    if (!(prefix in seen)) print prefix, substr(entry[k], index(entry[k], "=") + 1)
    seen[prefix] = 1
  }
}
