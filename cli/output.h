// How kelvora-cli prints: wbemcli-style lines, or one JSON document. Both are
// safe on whatever bytes a driver record or a client put into a value.
#ifndef KELVORA_CLI_OUTPUT_H
#define KELVORA_CLI_OUTPUT_H

#include "test_broker.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace cli
{

// Insertion order kept, so documents read in the order they are built.
using Json = nlohmann::ordered_json;

// Text as a terminal may show it: every byte outside printable ASCII
// (0x20..0x7e), and the backslash, as \xHH. A driver record can then neither
// send terminal escapes nor split a result line.
std::string printable(std::string_view bytes);

// Text: one line per path, or per instance its path followed by
// ` name=value,name=value`.
void print_text(std::FILE *out, const testbroker::Outcome &outcome);
// JSON: {"operation":..,"rc":..,"status":..,["message":..,]"paths":[..],"instances":[..]}
void print_json(std::FILE *out, const std::string &operation, const testbroker::Outcome &outcome);

// `doc` on one line, pure ASCII: control characters escaped, bytes that are
// not UTF-8 replaced by U+FFFD, so the output always parses.
void print_json_document(std::FILE *out, const Json &doc);

} // namespace cli

#endif // KELVORA_CLI_OUTPUT_H
