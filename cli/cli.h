// Shared by kelvora-cli's commands: the global options, how a command is
// registered, and the exit codes.
#ifndef KELVORA_CLI_H
#define KELVORA_CLI_H

#include "test_broker.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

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
    bool quiet = false;                   // discard the provider module's own messages
    std::string sim_dir;                  // --sim DIR; empty: $VMGFX_SIM_DIR as the process has it
    std::optional<std::string> principal; // the request context's CMPIPrincipal
    testbroker::Flavor broker = testbroker::Flavor::Sfcb;
};

// Bad input to a command, found after parsing: reported as a usage error
// (exit 64) under the command's name.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What runs when a subcommand is the one the command line names; it returns
// the process exit status. Usage errors are thrown as UsageError, other
// failures as any std::exception (exit 1).
using Run = std::function<int()>;
using Commands = std::map<const CLI::App *, Run>;

// The value of a positional argument a command cannot do without; a usage
// error "missing NAME" when the command line has none.
std::string required(const CLI::Option &positional);

// Writes "kelvora-cli: <text>" to standard error, as one printable line;
// returns `status`.
int fail(int status, const std::string &text);
// A usage error: one line, exit status 64.
int usage_error(const std::string &text);

} // namespace cli

#endif // KELVORA_CLI_H
