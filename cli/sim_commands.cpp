/*
 * Implements the sim verbs, which create, change and show a simulated host kept in a state
 * directory. add_sim_commands() registers each verb with the parser and stores a lambda for it in
 * Commands; when run, the lambda finds the directory and calls the verb's sim_ function. Those
 * functions parse their arguments first and open the Host afterwards, so bad input is reported
 * before the host is touched. Changes to one GPU read its DeviceConfig, alter the copy and write
 * it back whole. Bad arguments are thrown as UsageError, and a host in the wrong state as
 * std::runtime_error.
 */
#include "sim_commands.h"

#include "output.h"
#include "vmgfx_sim.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace cli
{

namespace
{

using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;
using vmgfxsim::Host;

// The addresses `sim init --gpus N` hands out, in device order.
const char *const default_addresses[KELVORA_DEVICE_COUNT] = {
    "3b:00.0", "5e:00.0", "86:00.0", "af:00.0", "d8:00.0", "18:00.0", "3d:00.0", "b1:00.0"};

// The errno names --open-errno accepts and the event log shows.
const std::pair<const char *, int> errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE}, {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS}, {"ETIMEDOUT", ETIMEDOUT},
};

// Gives the number itself as text when the table has no name for it, so the result is never empty.
std::string errno_name(int err)
{
    for (const auto &entry : errno_names) {
        if (entry.second == err)
            return entry.first;
    }
    return std::to_string(err);
}

// A whole decimal number within [min, max].
long long parse_number(const std::string &text, long long min, long long max, const char *what)
{
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    char *end = nullptr;
    // strtoll skips leading white space and would accept " 5". Such text, and empty text, bypasses
    // it, which leaves end null for the check below to reject.
    long long value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                          ? 0
                          : std::strtoll(text.c_str(), &end, 10);
    // Trailing characters fail through *end, so "12x" is refused; so is "-", where nothing is
    // converted and end stays at the start.
    if (!end || *end != '\0' || errno == ERANGE || value < min || value > max)
        throw UsageError("bad " + std::string(what) + " '" + text + "' (" + std::to_string(min) +
                         ".." + std::to_string(max) + ")");
    return value;
}

// INDEX: 0..7, the device number 32..39, or the device path.
int parse_index(const std::string &text)
{
    // Stays -1 for text that fits none of the forms, and the check at the end turns that into the
    // usage error.
    int index = -1;
    if (text.rfind("/dev/", 0) == 0) {
        index = vmgfxsim::device_index(text);
    } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
               text.size() <= 2) {
        // With at most two digits, all decimal, stoi can neither throw nor overflow. A leading
        // zero is harmless: "07" is 7.
        int n = std::stoi(text);
        // 0..7 are taken as they are and 32..39 are shifted down, so 35 gives 3. Numbers outside
        // both ranges, such as 12, give -1.
        index =
            n < KELVORA_DEVICE_COUNT ? n : (n >= 32 && n < 32 + KELVORA_DEVICE_COUNT ? n - 32 : -1);
    }
    if (index < 0)
        throw UsageError("bad INDEX '" + text + "' (0..7, 32..39 or /dev/vmgfx32../dev/vmgfx39)");
    return index;
}

// Checks the length and the characters but not the shape of an address, so "abc" passes too.
// Spaces are refused, since the address is one column in the output of sim show.
std::string parse_bdf(const std::string &text)
{
    bool printable = !text.empty() && text.size() <= KELVORA_BDF_SIZE;
    for (unsigned char c : text)
        printable = printable && c > ' ' && c < 0x7f;
    if (!printable)
        throw UsageError("bad BDF '" + text + "' (1 to 8 printable characters, e.g. 3b:00.0)");
    return text;
}

// The range check comes before the cast, so no count is cut short: 4294967296 is a usage error and
// does not become 0.
uint32_t parse_vfs(const std::string &text)
{
    return static_cast<uint32_t>(parse_number(text, 0, UINT32_MAX, "VF count"));
}

// A leading digit selects the numeric form and anything else is looked up as a name, in either
// case of letters. "0" is valid and means that opening succeeds; "-5" goes to the name lookup and
// is refused there.
int parse_errno(const std::string &text)
{
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
        return static_cast<int>(parse_number(text, 0, 4095, "errno"));
    for (const auto &entry : errno_names) {
        if (strcasecmp(entry.first, text.c_str()) == 0)
            return entry.second;
    }
    throw UsageError("unknown errno name '" + text + "' (e.g. EACCES, EBUSY, ENOENT, or a number)");
}

// The length is bounded by the array, so an address that fills pfBDF without a terminating NUL is
// still read correctly.
std::string record_bdf(const kelvora_device_info_t &record)
{
    return std::string(record.pfBDF, strnlen(record.pfBDF, sizeof record.pfBDF));
}

// A present GPU with the given address and count and no faults set; sim init and sim add both
// start from this.
DeviceConfig gpu(const std::string &bdf, uint32_t vfs)
{
    return vmgfxsim::present_device(vmgfxsim::make_record(bdf, vfs));
}

// An existing host; `sim init` is the one verb that makes one.
Host existing_host(const std::string &dir)
{
    // Only the existence of the directory is tested, not what is in it. The test comes before Host
    // is constructed, so a mistyped directory is reported by name.
    if (!std::filesystem::is_directory(dir))
        throw std::runtime_error("no simulated host at " + dir + " (start one with sim init)");
    return Host(dir);
}

// The state directory the verbs work on.
std::string state_dir(const GlobalOptions &options)
{
    // --sim wins over the environment. By the time a verb runs, use_sim_dir() has already made the
    // option's path absolute.
    if (!options.sim_dir.empty())
        return options.sim_dir;
    const char *env = std::getenv(vmgfxsim::kStateDirEnv);
    // An empty variable counts as unset; otherwise the verbs would work on a directory with an
    // empty name.
    if (!env || !*env)
        throw UsageError("no state directory: give --sim DIR or set VMGFX_SIM_DIR");
    return env;
}

// Message for a verb that needs a present GPU; sim set and sim release share it.
std::string absent(int index)
{
    return std::string(vmgfxsim::device_path(index)) + " is absent (add it with sim add)";
}

// The options of sim init as raw text. gpus is optional so that sim_init() can tell "not given",
// which has a default, from a given value; an empty gpu list means that no --gpu was given.
struct InitArguments {
    std::optional<std::string> gpus;
    std::vector<std::string> gpu; // INDEX=BDF[:VFS] each
};

// --gpu INDEX=BDF[:VFS] into `devices`; a BDF has one ':', so a second one starts VFS.
void add_listed_gpu(const std::string &item, DeviceConfig (&devices)[KELVORA_DEVICE_COUNT])
{
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
        throw UsageError("bad --gpu '" + item + "' (INDEX=BDF[:VFS], e.g. 0=3b:00.0:2)");
    int index = parse_index(item.substr(0, eq));
    std::string rest = item.substr(eq + 1);
    uint32_t vfs = 0;
    // For 0=3b:00.0:2 the rest is 3b:00.0:2, with colons at 2 and 7: the text after 7 is the count
    // and the rest is cut back to 3b:00.0. For 0=3b:00.0 both searches find position 2, so the
    // whole rest is the address and the count stays 0.
    std::size_t first = rest.find(':'), last = rest.rfind(':');
    if (first != last) {
        vfs = parse_vfs(rest.substr(last + 1));
        rest.resize(last);
    }
    // Compares slots and not spellings, so 0=... and 32=... clash as the same device.
    if (devices[index].present)
        throw UsageError(std::string(vmgfxsim::device_path(index)) + " given twice");
    devices[index] = gpu(parse_bdf(rest), vfs);
}

int sim_init(const std::string &dir, const InitArguments &a)
{
    if (a.gpus && !a.gpu.empty())
        throw UsageError("give --gpus or --gpu, not both");
    DeviceConfig devices[KELVORA_DEVICE_COUNT];
    // A given --gpus decides the count. With neither option three GPUs are made; with --gpu the
    // count is 0, so that only the listed devices exist.
    const long long count = a.gpus ? parse_number(*a.gpus, 0, KELVORA_DEVICE_COUNT, "GPU count")
                            : a.gpu.empty() ? 3
                                            : 0;
    // The count is at most KELVORA_DEVICE_COUNT, so neither array is overrun.
    for (int i = 0; i < count; ++i)
        devices[i] = gpu(default_addresses[i], 0);
    for (const std::string &item : a.gpu)
        add_listed_gpu(item, devices);
    // Every argument has been parsed by now. A bad one has thrown already, so it neither creates
    // the directory nor resets a host that is in it.
    std::filesystem::create_directories(dir);
    Host host(dir);
    host.reset();
    // Writes the slots that stay absent too, so the new host is described completely by this
    // array.
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
        host.set(i, devices[i]);
    return 0;
}

// The arguments come as CLI::Option and not as text because required() needs to see whether one
// was given, and VFS may be left out.
int sim_add(const std::string &dir, const CLI::Option &index_arg, const CLI::Option &bdf_arg,
            const CLI::Option &vfs_arg)
{
    int index = parse_index(required(index_arg));
    DeviceConfig device = gpu(parse_bdf(required(bdf_arg)),
                              vfs_arg.count() ? parse_vfs(vfs_arg.as<std::string>()) : 0);
    Host host = existing_host(dir);
    // host.set() replaces the whole configuration, so adding over a present GPU would drop its
    // address, count and faults.
    if (host.get(index).present)
        throw std::runtime_error(std::string(vmgfxsim::device_path(index)) +
                                 " is already present (change it with sim set, or sim remove it)");
    host.set(index, device);
    return 0;
}

// Does no presence check of its own; an empty slot is left to Host::remove().
int sim_remove(const std::string &dir, const CLI::Option &index_arg)
{
    int index = parse_index(required(index_arg));
    existing_host(dir).remove(index);
    return 0;
}

int sim_release(const std::string &dir, const CLI::Option &index_arg)
{
    int index = parse_index(required(index_arg));
    Host host = existing_host(dir);
    // Checked first so that releasing an empty slot is reported as an error, with the hint to use
    // sim add.
    if (!host.get(index).present)
        throw std::runtime_error(absent(index));
    host.release(index);
    return 0;
}

// The options of sim set as given, unparsed. The flags can only ask for a fault to be switched on;
// clearing is the work of ok.
struct SetArguments {
    std::optional<std::string> bdf, vfs, open_errno, report_count, delay_ms;
    bool refuse_get = false, refuse_set = false, hold_get = false, hold_set = false, ok = false;
};

// What a `sim set` changes, parsed and checked before the host is touched.
struct DeviceChange {
    // An empty optional means "leave as it is". That has to differ from every real value, since 0
    // is a valid VF count and errno, and -1 a valid report count.
    std::optional<std::string> bdf;
    std::optional<uint32_t> vfs;
    std::optional<int> open_errno, report_count;
    std::optional<unsigned> delay_ms;
};

// Throws at the first bad value. sim_set() calls it before opening the host, so a command with one
// bad option changes nothing, even when its other options are good.
DeviceChange parse_change(const SetArguments &a)
{
    DeviceChange change;
    if (a.bdf)
        change.bdf = parse_bdf(*a.bdf);
    if (a.vfs)
        change.vfs = parse_vfs(*a.vfs);
    if (a.open_errno)
        change.open_errno = parse_errno(*a.open_errno);
    // -1 is allowed as the setting that leaves the number asked for; the upper limit keeps the
    // cast to int exact.
    if (a.report_count)
        change.report_count =
            static_cast<int>(parse_number(*a.report_count, -1, INT32_MAX, "VF count"));
    // The limit of 3600000 milliseconds is one hour.
    if (a.delay_ms)
        change.delay_ms = static_cast<unsigned>(parse_number(*a.delay_ms, 0, 3600000, "delay"));
    return change;
}

int sim_set(const std::string &dir, const CLI::Option &index_arg, const SetArguments &a,
            bool anything_given)
{
    int index = parse_index(required(index_arg));
    if (!anything_given)
        throw UsageError("nothing to set (see the options of sim set)");
    // Parsed before the host is opened, so a bad value is reported as a usage error even when the
    // directory does not exist.
    const DeviceChange change = parse_change(a);
    Host host = existing_host(dir);
    DeviceConfig device = host.get(index);
    if (!device.present)
        throw std::runtime_error(absent(index));
    // Every fault off; with the hold flags cleared, held requests go on too.
    if (a.ok)
        device = vmgfxsim::present_device(device.record);
    // Applied after ok has cleared the faults, so --ok --open-errno EBUSY leaves exactly that one
    // fault. An option not given keeps the value that device holds at this point.
    device.open_errno = change.open_errno.value_or(device.open_errno);
    device.report_count = change.report_count.value_or(device.report_count);
    device.set_delay_ms = change.delay_ms.value_or(device.set_delay_ms);
    // Combined with OR, so a flag left out keeps a fault set by an earlier command. A plain
    // assignment would clear it.
    device.refuse_get = device.refuse_get || a.refuse_get;
    device.refuse_set = device.refuse_set || a.refuse_set;
    device.hold_get = device.hold_get || a.hold_get;
    device.hold_set = device.hold_set || a.hold_set;
    // make_record() builds a whole new record, so the part not given is taken from the old one:
    // --vfs 4 alone keeps the address, and --bdf alone keeps the count.
    if (change.bdf || change.vfs) {
        const uint32_t vfs = device.record.vfCount; // a packed field, read by value
        device.record = vmgfxsim::make_record(change.bdf.value_or(record_bdf(device.record)),
                                              change.vfs.value_or(vfs));
    }
    // All changes go to the host in a single write, after everything that can be refused here has
    // been checked.
    host.set(index, device);
    return 0;
}

// Lists the settings that differ from a healthy device, separated by spaces: EBUSY on open with a
// 50 ms delay gives "open-errno=EBUSY delay-ms=50".
std::string faults(const DeviceConfig &d)
{
    std::string out;
    auto add = [&out](const std::string &fault) { out += (out.empty() ? "" : " ") + fault; };
    if (d.open_errno)
        add("open-errno=" + errno_name(d.open_errno));
    if (d.refuse_get)
        add("refuse-get");
    if (d.refuse_set)
        add("refuse-set");
    // The neutral value is -1 here and not 0, so a report count of 0 is listed as a fault.
    if (d.report_count != -1)
        add("report-count=" + std::to_string(d.report_count));
    if (d.set_delay_ms)
        add("delay-ms=" + std::to_string(d.set_delay_ms));
    if (d.hold_get)
        add("hold-get");
    if (d.hold_set)
        add("hold-set");
    // Shown although sim set has no option that turns it on.
    if (d.hold_get_reply)
        add("hold-get-reply");
    return out.empty() ? "none" : out;
}

Json device_json(int index, const DeviceConfig &d)
{
    Json out = {{"index", index}, {"path", vmgfxsim::device_path(index)}, {"present", d.present}};
    // An absent device has only index, path and present; readers must test present before using
    // the other keys.
    if (!d.present)
        return out;
    out["pf_bdf"] = record_bdf(d.record);
    // The braces make a copy of the packed field, because the JSON constructor takes its argument
    // by reference.
    out["vfs"] = uint32_t{d.record.vfCount};
    out["open_errno"] = d.open_errno;
    out["refuse_get"] = d.refuse_get;
    out["refuse_set"] = d.refuse_set;
    out["report_count"] = d.report_count;
    out["delay_ms"] = d.set_delay_ms;
    out["hold_get"] = d.hold_get;
    out["hold_set"] = d.hold_set;
    out["hold_get_reply"] = d.hold_get_reply;
    return out;
}

// Wide enough for any VF count a record can hold (4294967295).
constexpr int kVfsWidth = 10;

// Text rows are printed as the slots are read, while JSON is gathered and printed once at the end.
// The heading is skipped for JSON, so that standard output holds a single document.
int sim_show(const std::string &dir, bool json)
{
    Host host = existing_host(dir);
    Json devices = Json::array();
    if (!json)
        std::printf("%-13s %-8s %-8s %*s  %s\n", "DEVICE", "STATE", "ADDRESS", kVfsWidth, "VFS",
                    "FAULTS");
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i) {
        const DeviceConfig d = host.get(i);
        if (json)
            devices.push_back(device_json(i, d));
        else if (d.present)
            std::printf("%-13s %-8s %-8s %*u  %s\n", vmgfxsim::device_path(i), "present",
                        printable(record_bdf(d.record)).c_str(), kVfsWidth,
                        static_cast<unsigned>(d.record.vfCount), faults(d).c_str());
        else
            std::printf("%-13s %s\n", vmgfxsim::device_path(i), "absent");
    }
    if (json)
        print_json_document(stdout, {{"dir", dir}, {"devices", std::move(devices)}});
    return 0;
}

// What the argument of a request says, decoded: the record's address and VF
// count for 8, the asked VF count for 9.
std::string decoded_arg(const Event &e)
{
    // The record is output of the request, so it is decoded only when the request succeeded. The
    // size must match exactly before the copy, since a logged argument of another length would be
    // overread or only partly used.
    if (e.request == IOCTL_GET_DEVICE_INFO && e.result == 0 &&
        e.arg.size() == sizeof(kelvora_device_info_t)) {
        kelvora_device_info_t record;
        // Copied and not cast, because the logged bytes need not be aligned for the structure.
        std::memcpy(&record, e.arg.data(), sizeof record);
        return "pf_bdf=" + record_bdf(record) + " vfs=" + std::to_string(record.vfCount);
    }
    // The count is input to the request, so it is decoded for a refused change as well.
    if (e.request == IOCTL_SET_GPU_CONF && e.arg.size() == sizeof(gpu_conf_t)) {
        gpu_conf_t conf;
        std::memcpy(&conf, e.arg.data(), sizeof conf);
        return "num=" + std::to_string(conf.num);
    }
    return "";
}

// The number is printed beside this name, so a request shown as "unknown" can still be identified.
const char *request_name(unsigned long request)
{
    return request == IOCTL_GET_DEVICE_INFO ? "get-device-info"
           : request == IOCTL_SET_GPU_CONF  ? "set-gpu-conf"
                                            : "unknown";
}

// The keys depend on the kind: flags only for an open, request for an ioctl or a held one, and
// result and errno for all but a held one.
Json event_json(const Event &e)
{
    Json out = {{"kind", vmgfxsim::event_kind_name(e.kind)},
                {"pid", e.pid},
                {"path", e.path},
                {"fd", e.fd}};
    if (e.kind == Event::Open)
        out["flags"] = e.flags;
    if (e.kind == Event::Ioctl || e.kind == Event::Held)
        out["request"] = e.request;
    if (e.kind == Event::Held)
        return out; // it has no result yet
    // Present for every ioctl event, as an empty string when there is nothing to decode.
    if (e.kind == Event::Ioctl)
        out["decoded"] = decoded_arg(e);
    out["result"] = e.result;
    out["errno"] = e.err;
    return out;
}

// One line of `sim events`, before it is made printable.
std::string event_line(const Event &e)
{
    std::string line =
        std::to_string(e.pid) + " " + vmgfxsim::event_kind_name(e.kind) + " " + e.path;
    // An open ends here, since its descriptor is the result and belongs after the arrow: "-> fd 5"
    // on success, "-> -1 EACCES" on failure.
    if (e.kind == Event::Open) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%x", static_cast<unsigned>(e.flags));
        return line + " flags=" + flags + " -> " +
               (e.fd >= 0 ? "fd " + std::to_string(e.fd) : "-1 " + errno_name(e.err));
    }
    line += " fd=" + std::to_string(e.fd);
    if (e.kind == Event::Ioctl || e.kind == Event::Held)
        line += " request=" + std::to_string(e.request) + " " + request_name(e.request);
    if (e.kind == Event::Held)
        return line + " (waiting for sim release)";
    // Only ioctl events are decoded, so a close cannot pick up text from request fields that mean
    // nothing for it.
    const std::string decoded = e.kind == Event::Ioctl ? decoded_arg(e) : "";
    // The asked count is input and goes before the arrow, while a record that was read is output
    // and goes after the result: "request=9 set-gpu-conf num=4 -> 0", but "request=8
    // get-device-info -> 0 pf_bdf=3b:00.0 vfs=2".
    if (e.request == IOCTL_SET_GPU_CONF && !decoded.empty())
        line += " " + decoded;
    line += " -> " + std::to_string(e.result);
    // The errno is named only for a negative result, where it has a meaning.
    if (e.result < 0)
        line += " " + errno_name(e.err);
    else if (e.request == IOCTL_GET_DEVICE_INFO && !decoded.empty())
        line += " " + decoded;
    return line;
}

// Prints the events it can read; a line of the log that is not an event is
// reported by its number, and makes the exit status 1.
int sim_events(const std::string &dir, bool clear, bool json)
{
    Host host = existing_host(dir);
    // Clearing returns before the log is read, so --clear prints nothing, with --json too, and
    // malformed lines do not affect its exit status.
    if (clear) {
        host.clear_events();
        return 0;
    }
    std::vector<size_t> malformed;
    const std::vector<Event> events = host.events(&malformed);
    if (json) {
        Json list = Json::array();
        for (const Event &e : events)
            list.push_back(event_json(e));
        // The malformed line numbers are part of the document as well as being reported on
        // standard error below.
        print_json_document(stdout, {{"events", std::move(list)}, {"malformed_lines", malformed}});
    } else {
        for (const Event &e : events)
            std::printf("%s\n", printable(event_line(e)).c_str());
    }
    // fail() flushes standard output first, so the messages follow the events already printed. Its
    // return value is ignored because the status is decided once, after the loop.
    for (size_t line : malformed)
        fail(1, "sim events: line " + std::to_string(line) + " of the event log is not an event");
    return malformed.empty() ? 0 : 1;
}

} // namespace

// The lambdas hold options by reference, because parsing fills it in only after this function has
// returned. The caller must therefore keep options, and app with its subcommands, alive until the
// chosen command has run.
void add_sim_commands(CLI::App &app, const GlobalOptions &options, Commands &commands)
{
    CLI::App *sim = app.add_subcommand("sim", "set up or edit a simulated host");
    // No verb at all is accepted by the parser. sim has no entry in commands, so run_tool() then
    // reports the missing verb with the list of choices.
    sim->require_subcommand(0, 1);

    // The parser keeps references to these fields and writes to them after this function returns.
    // The copy of the pointer in the lambda keeps them alive until then; a local variable would be
    // gone.
    auto init_args = std::make_shared<InitArguments>();
    CLI::App *init = sim->add_subcommand("init", "a fresh host");
    init->add_option("--gpus", init_args->gpus);
    // Bound to a vector, so a repeated --gpu adds to the list.
    init->add_option("--gpu", init_args->gpu);
    commands[init] = [&options, init_args] { return sim_init(state_dir(options), *init_args); };

    CLI::App *add = sim->add_subcommand("add", "add a GPU");
    // Positionals are bound to no variable; the verb reads them through the option itself, which
    // also tells whether one was given. The subcommand owns the option, so the plain pointer stays
    // valid as long as app does.
    const CLI::Option *add_index = add->add_option("INDEX");
    const CLI::Option *add_bdf = add->add_option("BDF");
    const CLI::Option *add_vfs = add->add_option("VFS");
    commands[add] = [&options, add_index, add_bdf, add_vfs] {
        return sim_add(state_dir(options), *add_index, *add_bdf, *add_vfs);
    };

    CLI::App *remove = sim->add_subcommand("remove", "remove a GPU");
    const CLI::Option *remove_index = remove->add_option("INDEX");
    commands[remove] = [&options, remove_index] {
        return sim_remove(state_dir(options), *remove_index);
    };

    auto set_args = std::make_shared<SetArguments>();
    CLI::App *set = sim->add_subcommand("set", "change a present GPU");
    const CLI::Option *set_index = set->add_option("INDEX");
    set->add_option("--bdf", set_args->bdf);
    set->add_option("--vfs", set_args->vfs);
    set->add_option("--open-errno", set_args->open_errno);
    set->add_option("--report-count", set_args->report_count);
    set->add_option("--delay-ms", set_args->delay_ms);
    set->add_flag("--refuse-get", set_args->refuse_get);
    set->add_flag("--refuse-set", set_args->refuse_set);
    set->add_flag("--hold-get", set_args->hold_get);
    set->add_flag("--hold-set", set_args->hold_set);
    set->add_flag("--ok", set_args->ok);
    // set itself is captured because the lambda has to ask, after parsing, which of its options
    // were used.
    commands[set] = [&options, set, set_index, set_args] {
        // Counts only named options of this subcommand. INDEX is positional and global options
        // belong to app, so "sim set 0 --json" still has nothing to set.
        const bool anything_given =
            !set->get_options([](const CLI::Option *o) { return o->nonpositional() && o->count(); })
                 .empty();
        return sim_set(state_dir(options), *set_index, *set_args, anything_given);
    };

    CLI::App *release = sim->add_subcommand("release", "let held requests go on");
    const CLI::Option *release_index = release->add_option("INDEX");
    commands[release] = [&options, release_index] {
        return sim_release(state_dir(options), *release_index);
    };

    CLI::App *show = sim->add_subcommand("show", "the device files");
    // The json flag is read when the command runs; copied at registration, it would still have its
    // default.
    commands[show] = [&options] { return sim_show(state_dir(options), options.json); };

    // Shared for the same reason as the argument structures: the parser writes to it after this
    // function has returned.
    auto clear = std::make_shared<bool>(false);
    CLI::App *events = sim->add_subcommand("events", "the driver's event log");
    events->add_flag("--clear", *clear);
    commands[events] = [&options, clear] {
        return sim_events(state_dir(options), *clear, options.json);
    };
}

// The text repeats values fixed in the code above, such as the default of 3 GPUs in sim_init() and
// the order of default_addresses, so a change to either has to be made in both places.
void print_sim_usage(std::FILE *out)
{
    std::fprintf(
        out,
        "Simulated host (kept in the state directory --sim DIR, else $VMGFX_SIM_DIR):\n"
        "  sim init [--gpus N]        a fresh host: N GPUs (default 3, at most 8) at\n"
        "                             /dev/vmgfx32.., addresses 3b:00.0 5e:00.0 86:00.0\n"
        "                             af:00.0 d8:00.0 18:00.0 3d:00.0 b1:00.0, 0 VFs\n"
        "  sim init --gpu INDEX=BDF[:VFS]...\n"
        "                             a fresh host with exactly these GPUs (e.g. 0=3b:00.0:2)\n"
        "  sim add INDEX BDF [VFS]    add a GPU (default 0 VFs)\n"
        "  sim remove INDEX           remove a GPU\n"
        "  sim set INDEX SETTING...   change a present GPU:\n"
        "      --bdf BDF              its address\n"
        "      --vfs N                the VF count the driver reports now\n"
        "      --open-errno NAME|N    opening it fails with this errno (EACCES, EBUSY,\n"
        "                             ENOENT, ...; 0: opens)\n"
        "      --refuse-get           reading its record (request 8) fails with EIO\n"
        "      --refuse-set           changing its VF count (request 9) fails with EINVAL\n"
        "      --report-count N       an accepted change leaves N VFs (-1: the asked number)\n"
        "      --delay-ms N           a change takes N milliseconds\n"
        "      --hold-get             reading its record waits until sim release\n"
        "      --hold-set             changing its VF count waits likewise\n"
        "      --ok                   clear every fault first, and let held requests go on\n"
        "  sim release INDEX          let the requests held on a GPU go on; hold no more\n"
        "  sim show                   the 8 device files: present or absent, address, VFs,\n"
        "                             faults\n"
        "  sim events [--clear]       the driver's event log (open, request, held, close),\n"
        "                             or empty it. A line of the log that is not an event\n"
        "                             is reported by its number on standard error, the\n"
        "                             others are printed, and the exit status is 1\n"
        "  INDEX is the device's position 0..7, its number 32..39 or its path\n"
        "  /dev/vmgfx32../dev/vmgfx39. `sim init` creates DIR and replaces any host in it.\n");
}

} // namespace cli
