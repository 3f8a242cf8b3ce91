// kelvora-cli: runs one CIM operation on the KELVORA_CIM provider module,
// hosted in-process by the test broker, and prints the result.
#include "cim_commands.h"
#include "cli.h"
#include "output.h"
#include "sim_commands.h"

#include "vmgfx_sim.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli
{

namespace
{

void print_usage(std::FILE *out)
{
    GlobalOptions defaults;
    std::fprintf(out, "usage: %s [OPTIONS] COMMAND [ARGUMENTS...]\n\n", program);
    std::fprintf(out,
                 "Loads a CIM provider module, runs one operation on it and prints the\n"
                 "result as wbemcli does.\n\n"
                 "Commands:\n"
                 "  ein                        enumerate instance names\n"
                 "  ei [PROPERTY...]           enumerate instances, only the given properties if\n"
                 "                             any\n"
                 "  gi DEVICE_ID [PROPERTY...] get one instance; the property list goes to the\n"
                 "                             provider as given (a first entry such as 4 asks\n"
                 "                             for that many VFs; -1 and the like are entries\n"
                 "                             too, and so is anything after --)\n"
                 "  mi DEVICE_ID COUNT         ModifyInstance: an instance with vfnum COUNT\n"
                 "                             and the property list {vfnum}, which asks for\n"
                 "                             that many VFs (the module must have\n"
                 "                             KELVORA_MODIFY_VFNUM=1); prints nothing\n"
                 "  query QUERY                ExecQuery of a WQL query, e.g. 'SELECT * FROM\n"
                 "                             KELVORA_CIM'; the provider answers\n"
                 "                             CMPI_RC_ERR_NOT_SUPPORTED (sfcb then runs the\n"
                 "                             query over ei itself)\n"
                 "  sim VERB [ARGUMENTS...]    set up or edit a simulated host (below)\n\n");
    print_sim_usage(out);
    std::fprintf(
        out,
        "\nOptions (anywhere before a bare --):\n"
        "  --module PATH      provider module (default: %s)\n"
        "  --namespace NS     namespace of the request (default: %s)\n"
        "  --class CLASS      class of the request (default: %s)\n"
        "  --principal NAME   the request context's CMPIPrincipal, the client's user name\n"
        "                     (default: none)\n"
        "  --broker sfcb|pegasus\n"
        "                     act as that broker does (default: sfcb). pegasus refuses\n"
        "                     a property-list entry that is not a CIM name (so no VF\n"
        "                     change by gi), applies the list to the instances returned,\n"
        "                     copies no path keys into them and refuses queries itself\n"
        "  --sim DIR          the simulated host in DIR: ein, ei and gi see its GPUs\n"
        "                     (sets VMGFX_SIM_DIR; default: $VMGFX_SIM_DIR, and\n"
        "                     without either the real /dev/vmgfx32..39)\n"
        "  --json             print the result as one JSON document (sim show and sim\n"
        "                     events too); pure ASCII, bytes that are not UTF-8 become\n"
        "                     U+FFFD\n"
        "  --quiet            discard the provider module's own messages (they go to\n"
        "                     standard error otherwise)\n"
        "  --help             print this text\n"
        "\nText output shows every byte outside printable ASCII, and the backslash, as\n"
        "\\xHH; inside a quoted value \\\" is a quote.\n"
        "\nThe module runs in this process, so this process's environment is its\n"
        "environment, as a broker's is:\n"
        "  KELVORA_VF_CHANGE_PRINCIPALS  comma-separated principals allowed to change VF\n"
        "                                counts; unset: everyone\n"
        "  KELVORA_REFRESH_SECONDS=N     rediscover GPUs when the last discovery is older\n"
        "                                than N seconds; unset: only at load\n"
        "  KELVORA_MODIFY_VFNUM=1        mi changes VF counts; otherwise it is refused\n"
        "\nExit status: 0 on success, the CMPI status code when the provider\n"
        "reports one (e.g. 6 CMPI_RC_ERR_NOT_FOUND, 1 for a code of 64 or more),\n"
        "%d for a usage error, %d when the module cannot be loaded, 1 when a sim\n"
        "verb cannot do what it is asked (sim events: when a line of the log is not\n"
        "an event). Errors are one line on standard error.\n",
        default_module().c_str(), defaults.ns.c_str(), defaults.classname.c_str(), exit_usage,
        exit_unavailable);
}

// Global options, which may follow a command's name too.
void add_global_options(CLI::App &app, GlobalOptions &options, std::string &broker, bool &help)
{
    app.add_option("--module", options.module);
    app.add_option("--namespace", options.ns);
    app.add_option("--class", options.classname);
    app.add_option("--principal", options.principal);
    app.add_option("--broker", broker);
    app.add_option("--sim", options.sim_dir);
    app.add_flag("--json", options.json);
    app.add_flag("--quiet", options.quiet);
    app.add_flag("--help", help);
}

// Set before any subcommand is added: subcommands inherit these.
void configure_parser(CLI::App &app)
{
    app.set_help_flag(); // ours prints the whole text, sim verbs included
    // Arguments nothing takes are reported in the tool's own words, below.
    app.allow_extras();
    // An option a command does not know is tried as a global one.
    app.fallthrough();
    // One command; after it, a command's name is just an argument.
    app.require_subcommand(0, 1);
    // An option given twice: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::optional<testbroker::Flavor> broker_flavor(const std::string &name)
{
    for (testbroker::Flavor flavor : {testbroker::Flavor::Sfcb, testbroker::Flavor::Pegasus}) {
        if (name == testbroker::flavor_name(flavor))
            return flavor;
    }
    return std::nullopt;
}

// The deepest command the command line names: the tool itself, a command, or
// a sim verb.
const CLI::App &named_command(const CLI::App &app)
{
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty())
        at = at->get_subcommands().front();
    return *at;
}

// "sim set", "gi", or "" for the tool itself.
std::string command_path(const CLI::App &command)
{
    std::string path;
    for (const CLI::App *at = &command; at->get_parent(); at = at->get_parent())
        path = at->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string in_command(const CLI::App &command, const std::string &text)
{
    const std::string path = command_path(command);
    return path.empty() ? text : path + ": " + text;
}

// The tool's level names commands, sim's level names verbs.
const char *choice_noun(const CLI::App &command)
{
    return command.get_parent() ? "verb" : "command";
}

std::vector<const CLI::App *> choices(const CLI::App &command)
{
    return command.get_subcommands([](const CLI::App *) { return true; });
}

// "missing command (ein, ei, gi or sim)"
std::string missing_choice(const CLI::App &command)
{
    std::string names;
    const std::vector<const CLI::App *> all = choices(command);
    for (std::size_t i = 0; i < all.size(); ++i)
        names += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i]->get_name();
    return std::string("missing ") + choice_noun(command) + " (" + names + ")";
}

// As CLI11 tells them apart: a dash and a digit starts a (negative) number.
bool looks_like_option(const std::string &arg)
{
    return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

// The first argument nothing took, in the tool's words; empty when none.
std::string leftover_error(const CLI::App &app, const CLI::App &command)
{
    for (const std::string &arg : app.remaining(true)) {
        if (arg == "--")
            continue; // CLI11 hands a command's -- on to its parent
        if (looks_like_option(arg))
            return "unknown option '" + arg + "'";
        if (!choices(command).empty())
            return std::string("unknown ") + choice_noun(command) + " '" + arg + "'";
        return "unexpected argument '" + arg + "'";
    }
    return "";
}

// The arguments after the program's name, as CLI11 parses them: last first.
// CLI11 reads `--name=` as `--name` followed by the next argument, where the
// command line means an empty value, so that is split into `--name` and "".
std::vector<std::string> parser_arguments(int argc, char **argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        args.push_back(arg);
        if (arg == "--") {
            args.insert(args.end(), argv + i + 1, argv + argc);
            break;
        }
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.find('=') == arg.size() - 1) {
            args.back().pop_back();
            args.emplace_back();
        }
    }
    return {args.rbegin(), args.rend()};
}

// CLI11 finds an option's value missing only when the arguments have run
// out, so the option is the last argument.
std::string option_without_value(int argc, char **argv)
{
    return argv[argc - 1];
}

// Before the module is loaded: the simulator reads it on every call.
void use_sim_dir(GlobalOptions &options)
{
    if (options.sim_dir.empty())
        return;
    options.sim_dir = std::filesystem::absolute(options.sim_dir).lexically_normal().string();
    setenv(vmgfxsim::kStateDirEnv, options.sim_dir.c_str(), 1);
}

int run_command(const Run &run, const CLI::App &command)
{
    try {
        return run();
    } catch (const UsageError &e) {
        return usage_error(in_command(command, e.what()));
    } catch (const std::exception &e) {
        return fail(1, in_command(command, e.what()));
    }
}

} // namespace

std::string required(const CLI::Option &positional)
{
    if (positional.count() == 0)
        throw UsageError("missing " + positional.get_name());
    return positional.as<std::string>();
}

int fail(int status, const std::string &text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, printable(text).c_str());
    return status;
}

int usage_error(const std::string &text)
{
    return fail(exit_usage, text + " (see " + program + " --help)");
}

int run_tool(int argc, char **argv)
{
    GlobalOptions options;
    std::string broker = testbroker::flavor_name(options.broker);
    bool help = false;
    CLI::App app;
    configure_parser(app);
    add_global_options(app, options, broker, help);
    Commands commands;
    add_cim_commands(app, options, commands);
    add_sim_commands(app, options, commands);

    try {
        std::vector<std::string> args = parser_arguments(argc, argv);
        app.parse(args);
    } catch (const CLI::ArgumentMismatch &) {
        return usage_error(option_without_value(argc, argv) + " needs a value");
    } catch (const CLI::ParseError &e) {
        return usage_error(in_command(named_command(app), e.what()));
    }
    if (help) {
        print_usage(stdout);
        return 0;
    }
    const CLI::App &command = named_command(app);
    const std::string leftover = leftover_error(app, command);
    if (!leftover.empty())
        return usage_error(in_command(command, leftover));
    const auto run = commands.find(&command);
    if (run == commands.end())
        return usage_error(in_command(command, missing_choice(command)));
    const std::optional<testbroker::Flavor> flavor = broker_flavor(broker);
    if (!flavor)
        return usage_error("--broker: unknown broker '" + broker + "' (sfcb or pegasus)");
    options.broker = *flavor;
    use_sim_dir(options);
    return run_command(run->second, command);
}

} // namespace cli

int main(int argc, char **argv)
{
    return cli::run_tool(argc, argv);
}
