#include "cim_commands.h"

#include "output.h"
#include "test_broker.h"

#include <fcntl.h>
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

// While it lives, what the provider module writes to standard output goes to
// standard error (or, quiet, both go to /dev/null), so that standard output
// holds only the result: the provider prints a "Namespace:" line there.
class ProviderOutput
{
  public:
    explicit ProviderOutput(bool quiet)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        // Saved high, so the provider's own descriptors are numbered as usual.
        int target = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
        saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
        saved_err_ = quiet ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10) : -1;
        if (target >= 0 && saved_out_ >= 0) {
            dup2(target, STDOUT_FILENO);
            if (quiet && saved_err_ >= 0)
                dup2(target, STDERR_FILENO);
        }
        if (quiet && target >= 0)
            close(target);
    }
    ProviderOutput(const ProviderOutput &) = delete;
    ProviderOutput &operator=(const ProviderOutput &) = delete;
    ~ProviderOutput() { restore(); }

    void restore()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int *saved : {&saved_out_, &saved_err_}) {
            if (*saved >= 0) {
                dup2(*saved, saved == &saved_out_ ? STDOUT_FILENO : STDERR_FILENO);
                close(*saved);
                *saved = -1;
            }
        }
    }

  private:
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// Loads the module, runs one operation, cleans up, then prints the result.
int run_operation(const GlobalOptions &options, const char *name, const Operation &operation)
{
    const std::string module = options.module.empty() ? default_module() : options.module;
    Broker broker;
    std::string error;
    ProviderOutput provider_output(options.quiet);
    if (!broker.load(module, provider_name, &error)) {
        provider_output.restore();
        return fail(exit_unavailable, "cannot load provider: " + error);
    }

    Path request{options.ns, options.classname, {}};
    Outcome outcome = operation(broker, request);
    Outcome cleanup = broker.cleanup(true);
    provider_output.restore();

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
