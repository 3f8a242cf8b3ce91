#include "output.h"

#include <string>

namespace cli
{

using testbroker::Instance;
using testbroker::NamedValues;
using testbroker::Outcome;
using testbroker::Path;
using testbroker::Value;

void print_text(std::FILE *out, const Outcome &outcome)
{
    for (const Path &path : outcome.paths)
        std::fprintf(out, "%s\n", path.to_string().c_str());
    for (const Instance &inst : outcome.instances) {
        std::string line = inst.path.to_string();
        char separator = ' ';
        for (const auto &property : inst.properties) {
            line += separator;
            line += property.first + "=" + property.second.to_string();
            separator = ',';
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

namespace
{

std::string json_value(const Value &v)
{
    if (v.is_null())
        return "null";
    if (v.is_text())
        return json_string(v.text);
    if (v.type == CMPI_boolean)
        return v.boolean ? "true" : "false";
    return v.to_string(); // a number
}

std::string json_object(const NamedValues &values)
{
    std::string out = "{";
    for (const auto &entry : values) {
        if (out.size() > 1)
            out += ",";
        out += json_string(entry.first) + ":" + json_value(entry.second);
    }
    return out + "}";
}

std::string json_path(const Path &path)
{
    return "{\"path\":" + json_string(path.to_string()) + ",\"namespace\":" + json_string(path.ns) +
           ",\"classname\":" + json_string(path.classname) + ",\"keys\":" + json_object(path.keys) +
           "}";
}

template <typename T, typename Format> std::string json_array(const std::vector<T> &items, Format f)
{
    std::string out = "[";
    for (const auto &item : items) {
        if (out.size() > 1)
            out += ",";
        out += f(item);
    }
    return out + "]";
}

} // namespace

void print_json(std::FILE *out, const std::string &operation, const Outcome &outcome)
{
    std::string doc = "{\"operation\":" + json_string(operation) +
                      ",\"rc\":" + std::to_string(static_cast<int>(outcome.rc)) +
                      ",\"status\":" + json_string(testbroker::rc_name(outcome.rc));
    if (outcome.has_msg)
        doc += ",\"message\":" + json_string(outcome.msg);
    doc += ",\"paths\":" + json_array(outcome.paths, json_path);
    doc += ",\"instances\":" + json_array(outcome.instances, [](const Instance &inst) {
               return "{\"path\":" + json_path(inst.path) +
                      ",\"properties\":" + json_object(inst.properties) + "}";
           });
    std::fprintf(out, "%s}\n", doc.c_str());
}

} // namespace cli
