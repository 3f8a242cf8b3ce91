// The CIM operations: ein, ei, gi, mi and query on the provider module.
#ifndef KELVORA_CLI_CIM_COMMANDS_H
#define KELVORA_CLI_CIM_COMMANDS_H

#include "cli.h"

#include <string>

namespace cli
{

// Adds ein, ei, gi, mi and query to `app`, each to run with `options` as parsed.
void add_cim_commands(CLI::App &app, const GlobalOptions &options, Commands &commands);

// The module loaded when --module is not given.
std::string default_module();

} // namespace cli

#endif // KELVORA_CLI_CIM_COMMANDS_H
