// kelvora-cli: runs one CIM operation on the KELVORA_CIM provider module,
// hosted in-process by the test broker, and prints the result.
#include "cim_commands.h"
#include "cli.h"
#include "sim_commands.h"

#include "vmgfx_sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace cli
{

namespace
{

// Subcommands, in the order the usage text lists them.
const Command commands[] = {
    {"ein", "", "enumerate instance names", run_ein, false},
    {"ei", "[PROPERTY...]", "enumerate instances, only the given properties if any", run_ei, false},
    {"gi", "DEVICE_ID [PROPERTY...]",
     "get one instance; the property list goes to the provider as\n"
     "given (a first entry such as 4 asks for that many VFs;\n"
     "write a negative one after --, e.g. gi 3b:00.0 -- -1)",
     run_gi, false},
    {"sim", "VERB [ARGUMENTS...]", "set up or edit a simulated host (below)", run_sim, true},
};

void print_usage(std::FILE *out)
{
    GlobalOptions defaults;
    std::fprintf(out, "usage: %s [OPTIONS] COMMAND [ARGUMENTS...]\n\n", program);
    std::fprintf(out, "Loads a CIM provider module, runs one operation on it and prints the\n"
                      "result as wbemcli does.\n\nCommands:\n");
    for (const Command &c : commands) {
        std::string synopsis = std::string(c.name) + " " + c.arguments;
        std::string summary = c.summary;
        for (std::size_t at = 0; (at = summary.find('\n', at)) != std::string::npos; at += 30)
            summary.insert(at + 1, 29, ' ');
        std::fprintf(out, "  %-26s %s\n", synopsis.c_str(), summary.c_str());
    }
    std::fprintf(out, "\n");
    print_sim_usage(out);
    std::fprintf(out,
                 "\nOptions (anywhere before a bare --):\n"
                 "  --module PATH      provider module (default: %s)\n"
                 "  --namespace NS     namespace of the request (default: %s)\n"
                 "  --class CLASS      class of the request (default: %s)\n"
                 "  --sim DIR          the simulated host in DIR: ein, ei and gi see its GPUs\n"
                 "                     (sets VMGFX_SIM_DIR; default: $VMGFX_SIM_DIR, and\n"
                 "                     without either the real /dev/vmgfx32..39)\n"
                 "  --json             print the result as one JSON document (sim show and sim\n"
                 "                     events too)\n"
                 "  --quiet            discard the provider module's own messages (they go to\n"
                 "                     standard error otherwise)\n"
                 "  --help             print this text\n"
                 "\nExit status: 0 on success, the CMPI status code when the provider\n"
                 "reports one (e.g. 6 CMPI_RC_ERR_NOT_FOUND, 1 for a code of 64 or more),\n"
                 "%d for a usage error, %d when the module cannot be loaded, 1 when a sim\n"
                 "verb cannot do what it is asked. Errors are one line on standard error.\n",
                 default_module().c_str(), defaults.ns.c_str(), defaults.classname.c_str(),
                 exit_usage, exit_unavailable);
}

const Command *find_command(const std::string &name)
{
    for (const Command &c : commands) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

enum class Parse { run, help, error };

// Options may come anywhere before a bare "--"; the first other argument
// names the command, the rest are its arguments. Returns the usage error in
// `error`.
Parse parse_arguments(int argc, char **argv, GlobalOptions &options, Args &positional,
                      std::string &error)
{
    struct ValueOption {
        const char *name;
        std::string GlobalOptions::*field;
    } const value_options[] = {
        {"--module", &GlobalOptions::module},
        {"--namespace", &GlobalOptions::ns},
        {"--class", &GlobalOptions::classname},
        {"--sim", &GlobalOptions::sim_dir},
    };
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.compare(0, 2, "--") != 0) {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help")
            return Parse::help;
        if (arg == "--json" || arg == "--quiet") {
            (arg == "--json" ? options.json : options.quiet) = true;
            continue;
        }
        const ValueOption *match = nullptr;
        for (const auto &o : value_options) {
            if (arg == o.name || arg.rfind(std::string(o.name) + "=", 0) == 0)
                match = &o;
        }
        if (!match && !positional.empty()) {
            const Command *command = find_command(positional[0]);
            if (command && command->own_options) {
                positional.push_back(arg);
                continue;
            }
        }
        if (!match) {
            error = "unknown option '" + arg + "'";
            return Parse::error;
        }
        std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            options.*match->field = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            options.*match->field = argv[++i];
        } else {
            error = arg + " needs a value";
            return Parse::error;
        }
    }
    return Parse::run;
}

} // namespace

int fail(int status, const std::string &text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    return status;
}

int usage_error(const std::string &text)
{
    return fail(exit_usage, text + " (see " + program + " --help)");
}

} // namespace cli

int main(int argc, char **argv)
{
    cli::GlobalOptions options;
    cli::Args positional;
    std::string error;
    switch (cli::parse_arguments(argc, argv, options, positional, error)) {
    case cli::Parse::help:
        cli::print_usage(stdout);
        return 0;
    case cli::Parse::error:
        return cli::usage_error(error);
    case cli::Parse::run:
        break;
    }
    if (positional.empty())
        return cli::usage_error("missing command");
    const cli::Command *command = cli::find_command(positional[0]);
    if (!command)
        return cli::usage_error("unknown command '" + positional[0] + "'");
    if (!options.sim_dir.empty()) {
        // Before the module is loaded: the simulator reads it on every call.
        options.sim_dir = std::filesystem::absolute(options.sim_dir).lexically_normal().string();
        if (command->run != cli::run_sim && !std::filesystem::is_directory(options.sim_dir))
            return cli::usage_error("--sim " + options.sim_dir +
                                    ": no such directory (create a host with sim init)");
        setenv(vmgfxsim::kStateDirEnv, options.sim_dir.c_str(), 1);
    }
    try {
        return command->run(options, cli::Args(positional.begin() + 1, positional.end()));
    } catch (const std::exception &e) {
        return cli::fail(1, std::string(command->name) + ": " + e.what());
    }
}
