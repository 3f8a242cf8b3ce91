# A small MOF reader for the deploy checks: parses the subset of DSP0004 MOF
# our files use (class declarations with qualified properties, instance
# declarations with value assignments, // and /* */ comments) and prints one
# fact per line:
#   class <name> <superclass or ->
#   property <class> <name> <type> key=<0|1> write=<0|1> description=<0|1>
#   instance <n> <class>
#   value <n> <property> <value>     (strings unquoted, arrays as a,b, NULL)
# Anything else (unbalanced brackets, a missing ';', an unterminated string or
# comment, a malformed declaration) is an error: message on stderr, exit 1.
# POSIX awk, so it runs on mawk too.

function fail(msg, line) {
    printf "%s:%d: %s\n", FILENAME_, line, msg > "/dev/stderr"
    failed = 1
    exit 1
}

function add(type, value, line) {
    ntok++
    tt[ntok] = type; tv[ntok] = value; tl[ntok] = line
}

function tokenize(src,    i, n, c, d, start, line, s) {
    n = length(src); line = 1; i = 1
    while (i <= n) {
        c = substr(src, i, 1)
        if (c == "\n") { line++; i++; continue }
        if (c ~ /[ \t\r\f\v]/) { i++; continue }
        d = substr(src, i, 2)
        if (d == "//") {
            while (i <= n && substr(src, i, 1) != "\n") i++
            continue
        }
        if (d == "/*") {
            start = line; i += 2
            while (i <= n && substr(src, i, 2) != "*/") {
                if (substr(src, i, 1) == "\n") line++
                i++
            }
            if (i > n) fail("unterminated comment", start)
            i += 2
            continue
        }
        if (c == "\"") {
            s = ""; i++
            while (i <= n && (c = substr(src, i, 1)) != "\"") {
                if (c == "\n") fail("line break inside a string", line)
                if (c == "\\") { i++; c = substr(src, i, 1) }
                s = s c; i++
            }
            if (i > n) fail("unterminated string", line)
            add("string", s, line); i++
            continue
        }
        if (c ~ /[A-Za-z_]/) {
            start = i
            while (i <= n && substr(src, i, 1) ~ /[A-Za-z0-9_]/) i++
            add("ident", substr(src, start, i - start), line)
            continue
        }
        if (c ~ /[-+0-9]/) {
            start = i; i++
            while (i <= n && substr(src, i, 1) ~ /[0-9A-Za-z.]/) i++
            s = substr(src, start, i - start)
            if (s !~ /^[-+]?([0-9]+|0[xX][0-9A-Fa-f]+|[0-9]*\.[0-9]+([eE][-+]?[0-9]+)?)$/)
                fail("malformed number '" s "'", line)
            add("number", s, line)
            continue
        }
        if (c ~ /[][{}(),;:=]/) { add("punct", c, line); i++; continue }
        fail("unexpected character '" c "'", line)
    }
    add("end", "", line)
}

# --- parser over tt/tv, position p ---------------------------------------

function at(value) { return tt[p] == "punct" && tv[p] == value }
function kw(word) { return tt[p] == "ident" && tolower(tv[p]) == tolower(word) }
function expect(value) {
    if (!at(value)) fail("expected '" value "' before '" tv[p] "'", tl[p])
    p++
}
function ident(what,    v) {
    if (tt[p] != "ident") fail("expected " what " before '" tv[p] "'", tl[p])
    v = tv[p]; p++
    return v
}

# A scalar value: one or more adjacent strings, a number, TRUE, FALSE, NULL.
function scalar(    v) {
    if (tt[p] == "string") {
        v = ""
        while (tt[p] == "string") { v = v tv[p]; p++ }
        return v
    }
    if (tt[p] == "number") { v = tv[p]; p++; return v }
    if (kw("TRUE") || kw("FALSE") || kw("NULL")) { v = toupper(tv[p]); p++; return v }
    fail("expected a value before '" tv[p] "'", tl[p])
}

# A scalar or a brace-enclosed array of scalars.
function value(    v) {
    if (!at("{")) return scalar()
    p++; v = ""
    if (!at("}")) {
        v = scalar()
        while (at(",")) { p++; v = v "," scalar() }
    }
    expect("}")
    return v
}

# [Name, Name(value), Name{values}, ...]: sets q_key, q_write, q_desc.
function qualifiers(    name) {
    q_key = 0; q_write = 0; q_desc = 0
    if (!at("[")) return
    p++
    do {
        name = tolower(ident("a qualifier name"))
        if (at("(")) { p++; qv = scalar(); expect(")") }
        else if (at("{")) { qv = value() }
        else qv = "TRUE"
        if (name == "key") q_key = (qv == "TRUE")
        if (name == "write") q_write = (qv == "TRUE")
        if (name == "description") q_desc = (qv != "")
    } while (at(",") && ++p)
    expect("]")
}

function class_decl(    name, super, type, prop, k, w, d) {
    p++
    name = ident("a class name")
    super = "-"
    if (at(":")) { p++; super = ident("a superclass name") }
    print "class", name, super
    expect("{")
    while (!at("}")) {
        if (tt[p] == "end") fail("class " name " is not closed", tl[p])
        qualifiers(); k = q_key; w = q_write; d = q_desc
        type = tolower(ident("a property type"))
        if (type !~ /^([us]int(8|16|32|64)|real(32|64)|string|boolean|datetime|char16)$/)
            fail("unknown property type '" type "'", tl[p - 1])
        prop = ident("a property name")
        if (at("[")) { p++; if (tt[p] == "number") p++; expect("]"); type = type "[]" }
        if (at("=")) { p++; value() }
        expect(";")
        print "property", name, prop, type, "key=" k, "write=" w, "description=" d
    }
    p++
    expect(";")
}

function instance_decl(    cls, prop) {
    p++
    if (!kw("of")) fail("expected 'of' after 'instance'", tl[p])
    p++
    cls = ident("a class name")
    ninst++
    print "instance", ninst, cls
    expect("{")
    while (!at("}")) {
        if (tt[p] == "end") fail("instance of " cls " is not closed", tl[p])
        prop = ident("a property name")
        expect("=")
        print "value", ninst, prop, value()
        expect(";")
    }
    p++
    expect(";")
}

{ src = src $0 "\n" }

END {
    if (failed) exit 1
    FILENAME_ = file
    tokenize(src)
    p = 1
    while (tt[p] != "end") {
        qualifiers()
        if (kw("class")) class_decl()
        else if (kw("instance")) instance_decl()
        else fail("expected a class or instance declaration before '" tv[p] "'", tl[p])
    }
}
