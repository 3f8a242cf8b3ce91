// Shared by kelvora-cli's subcommands: the global options and exit codes.
#ifndef KELVORA_CLI_H
#define KELVORA_CLI_H

#include <string>
#include <vector>

namespace cli
{

constexpr const char *program = "kelvora-cli";
constexpr int exit_usage = 64;       // EX_USAGE
constexpr int exit_unavailable = 69; // EX_UNAVAILABLE: the module could not be loaded

struct GlobalOptions {
    std::string module; // empty: the default module
    std::string ns = "kelvora/cimv2";
    std::string classname = "KELVORA_CIM";
    bool json = false;
    bool quiet = false;  // discard the provider module's own messages
    std::string sim_dir; // --sim DIR; empty: $VMGFX_SIM_DIR as the process has it
};

using Args = std::vector<std::string>;

// A subcommand: returns the process exit status.
struct Command {
    const char *name;
    const char *arguments; // for the usage text
    const char *summary;
    int (*run)(const GlobalOptions &options, const Args &args);
    bool own_options; // options after the command name that are not global go to it
};

// Writes "kelvora-cli: <text>" to standard error; returns `status`.
int fail(int status, const std::string &text);
// A usage error: one line, exit status 64.
int usage_error(const std::string &text);

} // namespace cli

#endif // KELVORA_CLI_H
