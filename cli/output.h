// How kelvora-cli prints results: wbemcli-style lines, or one JSON document.
#ifndef KELVORA_CLI_OUTPUT_H
#define KELVORA_CLI_OUTPUT_H

#include "test_broker.h"

#include <cstdio>
#include <string>

namespace cli
{

// Text: one line per path, or per instance its path followed by
// ` name=value,name=value`.
void print_text(std::FILE *out, const testbroker::Outcome &outcome);
// JSON: {"operation":..,"rc":..,"status":..,["message":..,]"paths"|"instances":[..]}
void print_json(std::FILE *out, const std::string &operation, const testbroker::Outcome &outcome);

// A JSON string literal of `text`, quotes included.
std::string json_string(const std::string &text);

} // namespace cli

#endif // KELVORA_CLI_OUTPUT_H
