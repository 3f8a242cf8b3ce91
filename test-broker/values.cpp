// Values, paths and status names: the broker's plain data, with their text
// forms.
#include "broker_internal.h"

#include <cctype>

namespace testbroker
{

namespace detail
{

// Builds typed values, turns them, object paths and status codes into text, and compares values
// and paths. Each factory sets a type tag and fills the one member that goes with it; printing and
// equality later branch on that tag to choose the member to read, so a new type needs a branch in
// both. Values and paths recurse into each other: a path prints and compares its key values, and a
// reference value hands over to the path it holds. Name lookup ignores case, while equality of
// values and paths does not.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative arguments other than EOF, so bytes above 127 must go
        // through unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace detail

namespace
{

// Tells whether the number lives in uint. kTypeChar16 uses uint too but is not counted here, so
// callers test for it separately.
bool is_unsigned_type(CMPIType t)
{
    return t == CMPI_uint8 || t == CMPI_uint16 || t == CMPI_uint32 || t == CMPI_uint64;
}

bool is_signed_type(CMPIType t)
{
    return t == CMPI_sint8 || t == CMPI_sint16 || t == CMPI_sint32 || t == CMPI_sint64;
}

} // namespace

Value Value::chars(std::string text)
{
    Value v;
    v.type = CMPI_string;
    v.text = std::move(text);
    return v;
}

Value Value::uint32(CMPIUint32 n)
{
    Value v;
    v.type = CMPI_uint32;
    v.uint = n;
    return v;
}

Value Value::uint64(CMPIUint64 n)
{
    Value v;
    v.type = CMPI_uint64;
    v.uint = n;
    return v;
}

Value Value::sint32(CMPISint32 n)
{
    Value v;
    v.type = CMPI_sint32;
    v.sint = n;
    return v;
}

Value Value::sint64(CMPISint64 n)
{
    Value v;
    v.type = CMPI_sint64;
    v.sint = n;
    return v;
}

Value Value::boolean_value(bool b)
{
    Value v;
    v.type = CMPI_boolean;
    v.boolean = b;
    return v;
}

// The tag decides between uint and sint, and n is not narrowed to the type's width: 300 tagged
// CMPI_uint8 stays 300, and -1 under an unsigned tag wraps to 18446744073709551615.
Value Value::integer(CMPIType type, CMPISint64 n)
{
    Value v;
    v.type = type;
    if (is_unsigned_type(type))
        v.uint = static_cast<CMPIUint64>(n);
    else
        v.sint = n;
    return v;
}

Value Value::char16(CMPIUint16 c)
{
    Value v;
    v.type = kTypeChar16;
    v.uint = c;
    return v;
}

Value Value::real_number(CMPIType type, double r)
{
    Value v;
    v.type = type;
    v.real = r;
    return v;
}

Value Value::string_array(std::vector<std::string> items)
{
    Value v;
    v.type = kTypeStringArray;
    v.items = std::move(items);
    return v;
}

// Numbers are kept as decimal text in items, the member string arrays use, so equality can compare
// both kinds alike; only the tag tells {1,20} from {"1","20"}.
Value Value::uint32_array(std::vector<CMPIUint32> numbers)
{
    Value v;
    v.type = kTypeUint32Array;
    for (CMPIUint32 number : numbers)
        v.items.push_back(std::to_string(number));
    return v;
}

Value Value::date_time(std::string cim_text)
{
    Value v;
    v.type = kTypeDateTime;
    v.text = std::move(cim_text);
    return v;
}

// Holds its own constant copy of the path, so later changes to the caller's object do not show
// here.
Value Value::reference_to(const Path &path)
{
    Value v;
    v.type = CMPI_ref;
    v.reference = std::make_shared<const Path>(path);
    return v;
}

Value Value::embedded_instance(const Instance &instance)
{
    Value v;
    v.type = CMPI_instance;
    v.embedded = std::make_shared<const Instance>(instance);
    return v;
}

namespace
{

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b"; other characters, line
// breaks included, pass unchanged.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

std::string Value::to_string() const
{
    if (type == CMPI_string || type == kTypeDateTime)
        return quoted(text);
    if (type == kTypeStringArray) {
        std::string out = "{";
        // The opening brace makes the length 1, so only the first item goes without a comma. An
        // empty string still adds its two quotes, hence "" and "a" give {"","a"}.
        for (const auto &item : items)
            out += (out.size() > 1 ? "," : "") + quoted(item);
        return out + "}";
    }
    if (type == kTypeUint32Array) {
        std::string out = "{";
        for (const auto &item : items)
            out += (out.size() > 1 ? "," : "") + item;
        return out + "}";
    }
    // A reference without a path fails this test and ends at the <type N> fallback instead of
    // dereferencing null.
    if (type == CMPI_ref && reference)
        return reference->to_string();
    if (type == CMPI_instance && embedded)
        return "instance of " + embedded->path.classname;
    if (type == kTypeReal32 || type == kTypeReal64)
        return std::to_string(real);
    // A char16 prints as its code, 65 rather than A.
    if (is_unsigned_type(type) || type == kTypeChar16)
        return std::to_string(uint);
    if (is_signed_type(type))
        return std::to_string(sint);
    if (type == CMPI_boolean)
        return boolean ? "TRUE" : "FALSE";
    if (type == CMPI_null)
        return "NULL";
    return "<type " + std::to_string(type) + ">";
}

bool Value::operator==(const Value &other) const
{
    // Tags must match before any member is read, so a uint32 5 differs from a uint64 5.
    if (type != other.type)
        return false;
    if (type == CMPI_string || type == kTypeDateTime)
        return text == other.text;
    if (type == kTypeStringArray || type == kTypeUint32Array)
        return items == other.items;
    // Two references that hold no path are unequal; otherwise the paths are compared by content.
    if (type == CMPI_ref)
        return reference && other.reference && *reference == *other.reference;
    // Compares pointers, not content: two values built separately from the same instance are
    // unequal.
    if (type == CMPI_instance)
        return embedded == other.embedded;
    if (type == kTypeReal32 || type == kTypeReal64)
        return real == other.real;
    if (is_unsigned_type(type) || type == kTypeChar16)
        return uint == other.uint;
    if (is_signed_type(type))
        return sint == other.sint;
    if (type == CMPI_boolean)
        return boolean == other.boolean;
    // Types without a branch above, such as CMPI_null, are equal on the tag alone.
    return true;
}

// Scans in order and returns the first match, so a later duplicate that differs only in case is
// not reached. The result points into values and lasts only as long as that entry; null means no
// match.
const Value *find_named(const NamedValues &values, const std::string &name)
{
    for (const auto &entry : values) {
        if (detail::iequals(entry.first, name))
            return &entry.second;
    }
    return nullptr;
}

std::string Path::to_string() const
{
    std::string out = ns.empty() ? classname : ns + ":" + classname;
    // A dot comes before the first key and commas before the rest, as in ns:Class.A="x",B=2;
    // without keys neither appears.
    char separator = '.';
    for (const auto &key : keys) {
        out += separator;
        out += key.first;
        out += '=';
        out += key.second.to_string();
        separator = ',';
    }
    return out;
}

bool Path::operator==(const Path &other) const
{
    return ns == other.ns && classname == other.classname && keys == other.keys;
}

std::string rc_name(CMPIrc rc)
{
    switch (rc) {
// Stringizes the enumerator, so the case label and the returned text cannot drift apart.
#define TESTBROKER_RC(name)                                                                        \
    case name:                                                                                     \
        return #name;
        TESTBROKER_RC(CMPI_RC_OK)
        TESTBROKER_RC(CMPI_RC_ERR_FAILED)
        TESTBROKER_RC(CMPI_RC_ERR_ACCESS_DENIED)
        TESTBROKER_RC(CMPI_RC_ERR_INVALID_NAMESPACE)
        TESTBROKER_RC(CMPI_RC_ERR_INVALID_PARAMETER)
        TESTBROKER_RC(CMPI_RC_ERR_INVALID_CLASS)
        TESTBROKER_RC(CMPI_RC_ERR_NOT_FOUND)
        TESTBROKER_RC(CMPI_RC_ERR_NOT_SUPPORTED)
        TESTBROKER_RC(CMPI_RC_ERR_CLASS_HAS_CHILDREN)
        TESTBROKER_RC(CMPI_RC_ERR_CLASS_HAS_INSTANCES)
        TESTBROKER_RC(CMPI_RC_ERR_INVALID_SUPERCLASS)
        TESTBROKER_RC(CMPI_RC_ERR_ALREADY_EXISTS)
        TESTBROKER_RC(CMPI_RC_ERR_NO_SUCH_PROPERTY)
        TESTBROKER_RC(CMPI_RC_ERR_TYPE_MISMATCH)
        TESTBROKER_RC(CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED)
        TESTBROKER_RC(CMPI_RC_ERR_INVALID_QUERY)
        TESTBROKER_RC(CMPI_RC_ERR_METHOD_NOT_AVAILABLE)
        TESTBROKER_RC(CMPI_RC_ERR_METHOD_NOT_FOUND)
        TESTBROKER_RC(CMPI_RC_DO_NOT_UNLOAD)
        TESTBROKER_RC(CMPI_RC_NEVER_UNLOAD)
#undef TESTBROKER_RC
    }
    // Reached by codes with no case above: 999 gives CMPI_RC_999.
    return "CMPI_RC_" + std::to_string(static_cast<int>(rc));
}

} // namespace testbroker
