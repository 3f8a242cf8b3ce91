/*
 * Defines the subcommands that send one request each to the provider and turn its answer into
 * output and an exit status. add_cim_commands only registers them; a stored callback, when run,
 * collects its arguments and hands run_operation a function that makes the broker call.
 * run_operation does the rest: load, call, cleanup, printing. What the provider prints is diverted
 * from before the load until after the cleanup, so that it does not mix with the result.
 */
#include "cim_commands.h"

#include "output.h"
#include "test_broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace cli
{

using testbroker::Broker;
using testbroker::Options;
using testbroker::Outcome;
using testbroker::Path;
using testbroker::PropertyList;
using testbroker::Value;

namespace
{

constexpr const char *provider_name = "KelvoraCIM";

using Operation = std::function<Outcome(Broker &, const Path &request, const Options &context)>;

// What the request context carries.
Options request_options(const GlobalOptions &options)
{
    Options context;
    context.principal = options.principal;
    return context;
}

// Exit status for a CMPI status: the code itself where it fits below the
// tool's own codes.
int exit_status_for(CMPIrc rc)
{
    int code = static_cast<int>(rc);
    // A status of 0, a negative one or one at exit_usage or above becomes 1, so the result for a
    // failure is never 0.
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
        // Text already buffered belongs to the old destinations and has to leave before the
        // descriptors move.
        std::fflush(stdout);
        std::fflush(stderr);
        // Saved high, so the provider's own descriptors are numbered as usual.
        int target = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
        // The copy takes the lowest free number from 10 up; close-on-exec keeps it out of programs
        // the provider might start.
        saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
        saved_err_ = quiet ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10) : -1;
        // Without a saved copy the redirection could not be undone, so the stream is left alone.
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
        // What the provider left in the stdio buffers goes out while the diversion still holds;
        // flushed later, it would land in the result.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int *saved : {&saved_out_, &saved_err_}) {
            // -1 marks a stream that was not saved or is already restored, so the destructor's
            // call after an explicit one moves no descriptor.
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
    if (!options.sim_dir.empty() && !std::filesystem::is_directory(options.sim_dir))
        throw UsageError("--sim " + options.sim_dir +
                         ": no such directory (create a host with sim init)");
    const std::string module = options.module.empty() ? default_module() : options.module;
    Broker broker(options.broker);
    std::string error;
    // Has to start before load, since provider code can run from there on; if the operation
    // throws, the destructor puts the streams back.
    ProviderOutput provider_output(options.quiet);
    if (!broker.load(module, provider_name, &error)) {
        // Put back first, otherwise quiet mode would swallow the error.
        provider_output.restore();
        return fail(exit_unavailable, "cannot load provider: " + error);
    }

    // The class path without keys; gi and mi add the device_id to their own copy.
    Path request{options.ns, options.classname, {}};
    Outcome outcome = operation(broker, request, request_options(options));
    // Runs even when the operation failed. Its own failure is reported only if the operation
    // succeeded, since the first error decides the exit status.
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

// The property list of ei and gi, as a positional list bound to storage that
// lives as long as the command (CLI11 then keeps entries after -- as given).
using Entries = std::shared_ptr<std::vector<std::string>>;

Entries add_property_list(CLI::App &command)
{
    auto entries = std::make_shared<std::vector<std::string>>();
    // The parser fills the vector through this reference later; the command's callback has to hold
    // the pointer to keep it alive.
    command.add_option("PROPERTY", *entries);
    return entries;
}

// Absent when no entry is given.
PropertyList property_list(const Entries &entries)
{
    // In CIM operations no list means all properties, while an empty list would mean none.
    if (entries->empty())
        return std::nullopt;
    return *entries;
}

// A whole decimal number, handed over as clients do: uint32 where it fits,
// else uint64 or, negative, sint64, so that the provider judges the range.
Value count_value(const std::string &text)
{
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    // Checked by hand because strtoll and strtoull also accept leading blanks, a plus sign and
    // trailing text.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
        // The conversions set errno on overflow but never clear it. Examples: 5 becomes uint32,
        // 4294967296 uint64, -5 sint64; 18446744073709551616 overflows and ends in the error
        // below.
        errno = 0;
        if (negative) {
            const long long value = std::strtoll(text.c_str(), nullptr, 10);
            if (errno == 0)
                return Value::sint64(value);
        } else {
            const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
            if (errno == 0)
                return value <= UINT32_MAX ? Value::uint32(static_cast<CMPIUint32>(value))
                                           : Value::uint64(value);
        }
    }
    throw UsageError("bad COUNT '" + text + "' (a whole number of at most 64 bits)");
}

} // namespace

std::string default_module()
{
#ifdef KELVORA_DEFAULT_MODULE
    // Tests for existence alone; a file that is there but cannot be loaded fails later, in load,
    // without the fallback.
    if (access(KELVORA_DEFAULT_MODULE, F_OK) == 0)
        return KELVORA_DEFAULT_MODULE;
#endif
    return "libkelvoracim.so.1"; // through the dynamic linker's search
}

// The callbacks keep options by reference and read it when run, so values parsed in the meantime
// count and it must outlive commands. So must app, which owns the options they point to.
void add_cim_commands(CLI::App &app, const GlobalOptions &options, Commands &commands)
{
    CLI::App *ein = app.add_subcommand("ein", "enumerate instance names");
    commands[ein] = [&options] {
        return run_operation(options, "ein",
                             [](Broker &broker, const Path &request, const Options &context) {
                                 return broker.enumerateInstanceNames(request, context);
                             });
    };

    CLI::App *ei = app.add_subcommand("ei", "enumerate instances");
    Entries ei_entries = add_property_list(*ei);
    commands[ei] = [&options, ei_entries] {
        PropertyList properties = property_list(ei_entries);
        return run_operation(options, "ei",
                             [&](Broker &broker, const Path &request, const Options &context) {
                                 return broker.enumerateInstances(request, properties, context);
                             });
    };

    CLI::App *gi = app.add_subcommand("gi", "get one instance");
    const CLI::Option *device_id = gi->add_option("DEVICE_ID");
    Entries gi_entries = add_property_list(*gi);
    commands[gi] = [&options, device_id, gi_entries] {
        const std::string key = required(*device_id);
        PropertyList properties = property_list(gi_entries);
        return run_operation(options, "gi",
                             [&](Broker &broker, Path request, const Options &context) {
                                 // request is taken by value here, so the key goes into a copy and
                                 // run_operation's own request stays unchanged.
                                 request.keys.emplace_back("device_id", Value::chars(key));
                                 return broker.getInstance(request, properties, context);
                             });
    };

    CLI::App *mi = app.add_subcommand("mi", "modify one instance's vfnum");
    const CLI::Option *mi_device_id = mi->add_option("DEVICE_ID");
    const CLI::Option *mi_count = mi->add_option("COUNT");
    commands[mi] = [&options, mi_device_id, mi_count] {
        const std::string key = required(*mi_device_id);
        // A malformed COUNT is turned down here, before the provider is loaded.
        const Value vfnum = count_value(required(*mi_count));
        return run_operation(options, "mi",
                             [&](Broker &broker, Path request, const Options &context) {
                                 request.keys.emplace_back("device_id", Value::chars(key));
                                 return broker.modifyInstance(request, {{"vfnum", vfnum}},
                                                              PropertyList{{"vfnum"}}, context);
                             });
    };

    CLI::App *query = app.add_subcommand("query", "run a WQL query");
    const CLI::Option *query_text = query->add_option("QUERY");
    commands[query] = [&options, query_text] {
        // The query is passed on as typed; nothing here checks its syntax or that it names the
        // request's class.
        const std::string text = required(*query_text);
        return run_operation(options, "query",
                             [&](Broker &broker, const Path &request, const Options &context) {
                                 return broker.execQuery(request, text, "WQL", context);
                             });
    };
}

} // namespace cli
