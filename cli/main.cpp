// kelvora-cli: runs one CIM operation on the KELVORA_CIM provider module,
// hosted in-process by the test broker, and prints the result.
#include "cim_commands.h"
#include "cli.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace cli
{

namespace
{

// Subcommands, in the order the usage text lists them.
const Command commands[] = {
    {"ein", "", "enumerate instance names", run_ein},
    {"ei", "[PROPERTY...]", "enumerate instances, only the given properties if any", run_ei},
    {"gi", "DEVICE_ID [PROPERTY...]",
     "get one instance; the property list goes to the provider as\n"
     "given (a first entry such as 4 asks for that many VFs)",
     run_gi},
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
    std::fprintf(out,
                 "\nOptions:\n"
                 "  --module PATH      provider module (default: %s)\n"
                 "  --namespace NS     namespace of the request (default: %s)\n"
                 "  --class CLASS      class of the request (default: %s)\n"
                 "  --json             print the result as one JSON document\n"
                 "  --help             print this text\n"
                 "\nExit status: 0 on success, the CMPI status code when the provider\n"
                 "reports one, %d for a usage error, %d when the module cannot be loaded.\n",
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
        if (arg == "--json") {
            options.json = true;
            continue;
        }
        const ValueOption *match = nullptr;
        for (const auto &o : value_options) {
            if (arg == o.name || arg.rfind(std::string(o.name) + "=", 0) == 0)
                match = &o;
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
    try {
        return command->run(options, cli::Args(positional.begin() + 1, positional.end()));
    } catch (const std::exception &e) {
        return cli::fail(1, std::string(command->name) + ": " + e.what());
    }
}
