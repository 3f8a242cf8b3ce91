// The CIM operations: ein, ei and gi on the provider module.
#ifndef KELVORA_CLI_CIM_COMMANDS_H
#define KELVORA_CLI_CIM_COMMANDS_H

#include "cli.h"

namespace cli
{

int run_ein(const GlobalOptions &options, const Args &args);
int run_ei(const GlobalOptions &options, const Args &args);
int run_gi(const GlobalOptions &options, const Args &args);

// The module loaded when --module is not given.
std::string default_module();

} // namespace cli

#endif // KELVORA_CLI_CIM_COMMANDS_H
