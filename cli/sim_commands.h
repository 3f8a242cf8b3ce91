// The sim subcommand: sets up, edits and shows a simulated host (a driver
// simulator state directory).
#ifndef KELVORA_CLI_SIM_COMMANDS_H
#define KELVORA_CLI_SIM_COMMANDS_H

#include "cli.h"

#include <cstdio>

namespace cli
{

// Adds sim and its verbs to `app`, each to run with `options` as parsed.
void add_sim_commands(CLI::App &app, const GlobalOptions &options, Commands &commands);

// The sim section of the usage text.
void print_sim_usage(std::FILE *out);

} // namespace cli

#endif // KELVORA_CLI_SIM_COMMANDS_H
