/*
 * Renders a test broker Outcome as wbemcli-style lines or as one JSON document, and writes it to
 * the caller's FILE. The text side passes names and values through printable() before adding its
 * own quotes and separators. The JSON side builds a tree from the raw strings and leaves odd bytes
 * to the final dump in print_json_document(). Nothing is kept between calls.
 */
#include "output.h"

#include <string>
#include <utility>

namespace cli
{

using testbroker::Instance;
using testbroker::NamedValues;
using testbroker::Outcome;
using testbroker::Path;
using testbroker::Value;

std::string printable(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Read as unsigned: where char is signed, 0xe9 would widen to ffffffe9 and be cut to \xff by
    // the small buffer.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        // Backslash, x, two hex digits and the terminating NUL: 0x1b becomes \x1b.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    }
    return out;
}

namespace
{

// A value as a MOF literal: "text", 4, -5, TRUE, NULL. Inside the quotes a
// backslash always starts an escape: \xHH from printable(), or \" for a quote.
std::string text_literal(const Value &v)
{
    if (!v.is_text())
        return printable(v.to_string());
    std::string out = "\"";
    // Quotes are escaped after printable(), which has already turned the value's own backslashes
    // into \x5c. In the other order, the backslash put before a quote would itself be escaped. So
    // a"b\c prints as "a\"b\x5cc".
    for (char c : printable(v.text)) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// ns:class.key=value,key=value, as Path::to_string() writes it, escaped.
std::string text_path(const Path &path)
{
    std::string out = printable(path.classname);
    if (!path.ns.empty())
        out = printable(path.ns) + ":" + out;
    // A dot comes before the first key and commas before the later ones; a path without keys gets
    // neither.
    char separator = '.';
    for (const auto &key : path.keys) {
        out += separator;
        out += printable(key.first) + "=" + text_literal(key.second);
        separator = ',';
    }
    return out;
}

bool is_unsigned(CMPIType type)
{
    return type == CMPI_uint8 || type == CMPI_uint16 || type == CMPI_uint32 || type == CMPI_uint64;
}

bool is_signed(CMPIType type)
{
    return type == CMPI_sint8 || type == CMPI_sint16 || type == CMPI_sint32 || type == CMPI_sint64;
}

Json json_value(const Value &v)
{
    // Null is tested before the type, so a typed null becomes JSON null and not a number or
    // string.
    if (v.is_null())
        return nullptr;
    if (v.is_text())
        return v.text;
    if (v.type == CMPI_boolean)
        return v.boolean;
    if (is_unsigned(v.type))
        return v.uint;
    if (is_signed(v.type))
        return v.sint;
    return v.to_string(); // a type the broker cannot show otherwise
}

Json json_object(const NamedValues &values)
{
    // Made an object explicitly, so an empty list prints as {} and not null. A repeated name
    // overwrites the earlier value.
    Json out = Json::object();
    for (const auto &entry : values)
        out[entry.first] = json_value(entry.second);
    return out;
}

Json json_path(const Path &path)
{
    // The path string is unescaped here, unlike text_path(); the dump escapes it.
    return {{"path", path.to_string()},
            {"namespace", path.ns},
            {"classname", path.classname},
            {"keys", json_object(path.keys)}};
}

} // namespace

// Prints neither the status code nor the message; an outcome with no paths and no instances prints
// nothing.
void print_text(std::FILE *out, const Outcome &outcome)
{
    for (const Path &path : outcome.paths)
        std::fprintf(out, "%s\n", text_path(path).c_str());
    for (const Instance &inst : outcome.instances) {
        std::string line = text_path(inst.path);
        char separator = ' ';
        for (const auto &property : inst.properties) {
            line += separator;
            line += printable(property.first) + "=" + text_literal(property.second);
            separator = ',';
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

void print_json(std::FILE *out, const std::string &operation, const Outcome &outcome)
{
    Json doc = {{"operation", operation},
                {"rc", static_cast<int>(outcome.rc)},
                {"status", testbroker::rc_name(outcome.rc)}};
    // The key is left out when there is no message, so an empty message can be told from none.
    if (outcome.has_msg)
        doc["message"] = outcome.msg;
    Json paths = Json::array();
    for (const Path &path : outcome.paths)
        paths.push_back(json_path(path));
    Json instances = Json::array();
    for (const Instance &inst : outcome.instances)
        instances.push_back(
            {{"path", json_path(inst.path)}, {"properties", json_object(inst.properties)}});
    doc["paths"] = std::move(paths);
    doc["instances"] = std::move(instances);
    print_json_document(out, doc);
}

void print_json_document(std::FILE *out, const Json &doc)
{
    // Indent -1 keeps the document on one line, and true asks for ASCII only. The library's
    // default error handler would throw on invalid UTF-8 instead of replacing it.
    const std::string text = doc.dump(-1, ' ', true, Json::error_handler_t::replace);
    std::fprintf(out, "%s\n", text.c_str());
}

} // namespace cli
