#include "cim_commands.h"

#include "output.h"
#include "test_broker.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

namespace cli
{

using testbroker::Broker;
using testbroker::Outcome;
using testbroker::Path;
using testbroker::PropertyList;
using testbroker::Value;

namespace
{

constexpr const char *provider_name = "KelvoraCIM";

using Operation = std::function<Outcome(Broker &, const Path &request)>;

// Exit status for a CMPI status: the code itself where it fits below the
// tool's own codes.
int exit_status_for(CMPIrc rc)
{
    int code = static_cast<int>(rc);
    return code > 0 && code < exit_usage ? code : 1;
}

int report_status(const char *operation, const Outcome &outcome)
{
    std::string line = std::string(operation) + ": " + testbroker::rc_name(outcome.rc) + " (" +
                       std::to_string(static_cast<int>(outcome.rc)) + ")";
    if (outcome.has_msg)
        line += ": " + outcome.msg;
    return fail(exit_status_for(outcome.rc), line);
}

// Loads the module, runs one operation, cleans up, then prints: the
// provider's own output is flushed before each call so the two never mix.
int run_operation(const GlobalOptions &options, const char *name, const Operation &operation)
{
    const std::string module = options.module.empty() ? default_module() : options.module;
    Broker broker;
    std::string error;
    std::fflush(stdout);
    if (!broker.load(module, provider_name, &error))
        return fail(exit_unavailable, "cannot load provider: " + error);

    Path request{options.ns, options.classname, {}};
    std::fflush(stdout);
    Outcome outcome = operation(broker, request);
    std::fflush(stdout);
    Outcome cleanup = broker.cleanup(true);
    std::fflush(stdout);

    if (options.json)
        print_json(stdout, name, outcome);
    else
        print_text(stdout, outcome);
    std::fflush(stdout);

    if (!outcome.ok())
        return report_status(name, outcome);
    if (!cleanup.ok())
        return report_status("cleanup", cleanup);
    return 0;
}

// The property list of ei and gi: absent when none is given.
PropertyList property_list(Args::const_iterator first, Args::const_iterator last)
{
    if (first == last)
        return std::nullopt;
    return std::vector<std::string>(first, last);
}

} // namespace

std::string default_module()
{
#ifdef KELVORA_DEFAULT_MODULE
    if (access(KELVORA_DEFAULT_MODULE, F_OK) == 0)
        return KELVORA_DEFAULT_MODULE;
#endif
    return "libkelvoracim.so.1"; // through the dynamic linker's search
}

int run_ein(const GlobalOptions &options, const Args &args)
{
    if (!args.empty())
        return usage_error("ein: unexpected argument '" + args[0] + "'");
    return run_operation(options, "ein", [](Broker &broker, const Path &request) {
        return broker.enumerateInstanceNames(request);
    });
}

int run_ei(const GlobalOptions &options, const Args &args)
{
    PropertyList properties = property_list(args.begin(), args.end());
    return run_operation(options, "ei", [&](Broker &broker, const Path &request) {
        return broker.enumerateInstances(request, properties);
    });
}

int run_gi(const GlobalOptions &options, const Args &args)
{
    if (args.empty())
        return usage_error("gi: missing DEVICE_ID");
    PropertyList properties = property_list(args.begin() + 1, args.end());
    return run_operation(options, "gi", [&](Broker &broker, Path request) {
        request.keys.emplace_back("device_id", Value::chars(args[0]));
        return broker.getInstance(request, properties);
    });
}

} // namespace cli
