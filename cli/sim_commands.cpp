#include "sim_commands.h"

#include "output.h"
#include "vmgfx_sim.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <utility>

namespace cli
{

namespace
{

using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;
using vmgfxsim::Host;

// Bad input to a verb: reported as a usage error (exit 64).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
    errno = 0;
    char *end = nullptr;
    long long value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                          ? 0
                          : std::strtoll(text.c_str(), &end, 10);
    if (!end || *end != '\0' || errno == ERANGE || value < min || value > max)
        throw UsageError("bad " + std::string(what) + " '" + text + "' (" + std::to_string(min) +
                         ".." + std::to_string(max) + ")");
    return value;
}

// INDEX: 0..7, the device number 32..39, or the device path.
int parse_index(const std::string &text)
{
    int index = -1;
    if (text.rfind("/dev/", 0) == 0) {
        index = vmgfxsim::device_index(text);
    } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
               text.size() <= 2) {
        int n = std::stoi(text);
        index =
            n < KELVORA_DEVICE_COUNT ? n : (n >= 32 && n < 32 + KELVORA_DEVICE_COUNT ? n - 32 : -1);
    }
    if (index < 0)
        throw UsageError("bad INDEX '" + text + "' (0..7, 32..39 or /dev/vmgfx32../dev/vmgfx39)");
    return index;
}

std::string parse_bdf(const std::string &text)
{
    bool printable = !text.empty() && text.size() <= KELVORA_BDF_SIZE;
    for (unsigned char c : text)
        printable = printable && c > ' ' && c < 0x7f;
    if (!printable)
        throw UsageError("bad BDF '" + text + "' (1 to 8 printable characters, e.g. 3b:00.0)");
    return text;
}

uint32_t parse_vfs(const std::string &text)
{
    return static_cast<uint32_t>(parse_number(text, 0, UINT32_MAX, "VF count"));
}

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

std::string record_bdf(const kelvora_device_info_t &record)
{
    return std::string(record.pfBDF, strnlen(record.pfBDF, sizeof record.pfBDF));
}

// A verb's arguments: positional ones in order, options in order as given.
struct VerbArgs {
    Args positional;
    std::vector<std::pair<std::string, std::string>> options;
};

struct OptionSpec {
    const char *name;
    bool takes_value;
};

VerbArgs parse_verb_args(const Args &args, std::initializer_list<OptionSpec> accepted,
                         std::size_t min_positional, std::size_t max_positional,
                         const char *synopsis = "")
{
    VerbArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.compare(0, 2, "--") != 0) {
            out.positional.push_back(arg);
            continue;
        }
        std::size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        const OptionSpec *match = nullptr;
        for (const OptionSpec &o : accepted) {
            if (name == o.name)
                match = &o;
        }
        if (!match)
            throw UsageError("unknown option '" + name + "'");
        std::string value;
        if (match->takes_value) {
            if (eq != std::string::npos)
                value = arg.substr(eq + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                throw UsageError(name + " needs a value");
        } else if (eq != std::string::npos) {
            throw UsageError(name + " takes no value");
        }
        out.options.emplace_back(name, value);
    }
    if (out.positional.size() < min_positional)
        throw UsageError(std::string("missing argument; expects ") + synopsis);
    if (out.positional.size() > max_positional)
        throw UsageError("unexpected argument '" + out.positional[max_positional] + "'");
    return out;
}

DeviceConfig gpu(const std::string &bdf, uint32_t vfs)
{
    return vmgfxsim::present_device(vmgfxsim::make_record(bdf, vfs));
}

// An existing host; `sim init` is the one verb that makes one.
Host existing_host(const std::string &dir)
{
    if (!std::filesystem::is_directory(dir))
        throw std::runtime_error("no simulated host at " + dir + " (start one with sim init)");
    return Host(dir);
}

int sim_init(const std::string &dir, const Args &args, bool)
{
    VerbArgs a = parse_verb_args(args, {{"--gpus", true}, {"--gpu", true}}, 0, 0);
    DeviceConfig devices[KELVORA_DEVICE_COUNT];
    bool count_given = false, list_given = false;
    for (const auto &option : a.options) {
        if (option.first == "--gpus") {
            count_given = true;
            long long n = parse_number(option.second, 0, KELVORA_DEVICE_COUNT, "GPU count");
            for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
                devices[i] = i < n ? gpu(default_addresses[i], 0) : DeviceConfig{};
            continue;
        }
        // --gpu INDEX=BDF[:VFS]; a BDF has one ':', so a second one starts VFS.
        list_given = true;
        const std::string &item = option.second;
        std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            throw UsageError("bad --gpu '" + item + "' (INDEX=BDF[:VFS], e.g. 0=3b:00.0:2)");
        int index = parse_index(item.substr(0, eq));
        std::string rest = item.substr(eq + 1);
        uint32_t vfs = 0;
        std::size_t first = rest.find(':'), last = rest.rfind(':');
        if (first != last) {
            vfs = parse_vfs(rest.substr(last + 1));
            rest.resize(last);
        }
        if (devices[index].present)
            throw UsageError(std::string(vmgfxsim::device_path(index)) + " given twice");
        devices[index] = gpu(parse_bdf(rest), vfs);
    }
    if (count_given && list_given)
        throw UsageError("give --gpus or --gpu, not both");
    if (!count_given && !list_given) {
        for (int i = 0; i < 3; ++i)
            devices[i] = gpu(default_addresses[i], 0);
    }
    std::filesystem::create_directories(dir);
    Host host(dir);
    host.reset();
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
        host.set(i, devices[i]);
    return 0;
}

int sim_add(const std::string &dir, const Args &args, bool)
{
    VerbArgs a = parse_verb_args(args, {}, 2, 3, "INDEX BDF [VFS]");
    int index = parse_index(a.positional[0]);
    DeviceConfig device =
        gpu(parse_bdf(a.positional[1]), a.positional.size() > 2 ? parse_vfs(a.positional[2]) : 0);
    Host host = existing_host(dir);
    if (host.get(index).present)
        throw std::runtime_error(std::string(vmgfxsim::device_path(index)) +
                                 " is already present (change it with sim set, or sim remove it)");
    host.set(index, device);
    return 0;
}

int sim_remove(const std::string &dir, const Args &args, bool)
{
    VerbArgs a = parse_verb_args(args, {}, 1, 1, "INDEX");
    int index = parse_index(a.positional[0]);
    existing_host(dir).remove(index);
    return 0;
}

int sim_set(const std::string &dir, const Args &args, bool)
{
    VerbArgs a = parse_verb_args(args,
                                 {{"--bdf", true},
                                  {"--vfs", true},
                                  {"--open-errno", true},
                                  {"--refuse-get", false},
                                  {"--refuse-set", false},
                                  {"--report-count", true},
                                  {"--delay-ms", true},
                                  {"--ok", false}},
                                 1, 1, "INDEX SETTING...");
    int index = parse_index(a.positional[0]);
    if (a.options.empty())
        throw UsageError("nothing to set (see the options of sim set)");
    // Everything is parsed before the host is touched.
    DeviceConfig change;
    bool ok = false;
    std::string bdf;
    long long vfs = -1;
    for (const auto &option : a.options) {
        const std::string &name = option.first, &value = option.second;
        if (name == "--bdf")
            bdf = parse_bdf(value);
        else if (name == "--vfs")
            vfs = parse_vfs(value);
        else if (name == "--open-errno")
            change.open_errno = parse_errno(value);
        else if (name == "--refuse-get")
            change.refuse_get = true;
        else if (name == "--refuse-set")
            change.refuse_set = true;
        else if (name == "--report-count")
            change.report_count = static_cast<int>(parse_number(value, -1, INT32_MAX, "VF count"));
        else if (name == "--delay-ms")
            change.set_delay_ms = static_cast<unsigned>(parse_number(value, 0, 3600000, "delay"));
        else
            ok = true;
    }
    Host host = existing_host(dir);
    DeviceConfig device = host.get(index);
    if (!device.present)
        throw std::runtime_error(std::string(vmgfxsim::device_path(index)) +
                                 " is absent (add it with sim add)");
    if (ok) {
        DeviceConfig healthy;
        device.open_errno = healthy.open_errno;
        device.refuse_get = healthy.refuse_get;
        device.refuse_set = healthy.refuse_set;
        device.report_count = healthy.report_count;
        device.set_delay_ms = healthy.set_delay_ms;
    }
    for (const auto &option : a.options) {
        const std::string &name = option.first;
        if (name == "--open-errno")
            device.open_errno = change.open_errno;
        else if (name == "--refuse-get")
            device.refuse_get = true;
        else if (name == "--refuse-set")
            device.refuse_set = true;
        else if (name == "--report-count")
            device.report_count = change.report_count;
        else if (name == "--delay-ms")
            device.set_delay_ms = change.set_delay_ms;
    }
    if (!bdf.empty() || vfs >= 0)
        device.record =
            vmgfxsim::make_record(bdf.empty() ? record_bdf(device.record) : bdf,
                                  vfs >= 0 ? static_cast<uint32_t>(vfs) : device.record.vfCount);
    host.set(index, device);
    return 0;
}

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
    if (d.report_count != -1)
        add("report-count=" + std::to_string(d.report_count));
    if (d.set_delay_ms)
        add("delay-ms=" + std::to_string(d.set_delay_ms));
    return out.empty() ? "none" : out;
}

int sim_show(const std::string &dir, const Args &args, bool json)
{
    parse_verb_args(args, {}, 0, 0);
    Host host = existing_host(dir);
    std::string doc = "{\"dir\":" + json_string(dir) + ",\"devices\":[";
    if (!json)
        std::printf("%-13s %-8s %-8s %4s  %s\n", "DEVICE", "STATE", "ADDRESS", "VFS", "FAULTS");
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i) {
        const DeviceConfig d = host.get(i);
        const char *path = vmgfxsim::device_path(i);
        const std::string bdf = record_bdf(d.record);
        if (!json) {
            if (d.present)
                std::printf("%-13s %-8s %-8s %4u  %s\n", path, "present", bdf.c_str(),
                            d.record.vfCount, faults(d).c_str());
            else
                std::printf("%-13s %s\n", path, "absent");
            continue;
        }
        doc += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) +
               ",\"path\":" + json_string(path) + ",\"present\":" + (d.present ? "true" : "false");
        if (d.present)
            doc += ",\"pf_bdf\":" + json_string(bdf) +
                   ",\"vfs\":" + std::to_string(d.record.vfCount) +
                   ",\"open_errno\":" + std::to_string(d.open_errno) +
                   ",\"refuse_get\":" + (d.refuse_get ? "true" : "false") +
                   ",\"refuse_set\":" + (d.refuse_set ? "true" : "false") +
                   ",\"report_count\":" + std::to_string(d.report_count) +
                   ",\"delay_ms\":" + std::to_string(d.set_delay_ms);
        doc += "}";
    }
    if (json)
        std::printf("%s]}\n", doc.c_str());
    return 0;
}

// What the argument of a request says, decoded: the record's address and VF
// count for 8, the asked VF count for 9.
std::string decoded_arg(const Event &e)
{
    if (e.request == IOCTL_GET_DEVICE_INFO && e.result == 0 &&
        e.arg.size() == sizeof(kelvora_device_info_t)) {
        kelvora_device_info_t record;
        std::memcpy(&record, e.arg.data(), sizeof record);
        return "pf_bdf=" + record_bdf(record) + " vfs=" + std::to_string(record.vfCount);
    }
    if (e.request == IOCTL_SET_GPU_CONF && e.arg.size() == sizeof(gpu_conf_t)) {
        gpu_conf_t conf;
        std::memcpy(&conf, e.arg.data(), sizeof conf);
        return "num=" + std::to_string(conf.num);
    }
    return "";
}

const char *request_name(unsigned long request)
{
    return request == IOCTL_GET_DEVICE_INFO ? "get-device-info"
           : request == IOCTL_SET_GPU_CONF  ? "set-gpu-conf"
                                            : "unknown";
}

int sim_events(const std::string &dir, const Args &args, bool json)
{
    VerbArgs a = parse_verb_args(args, {{"--clear", false}}, 0, 0);
    Host host = existing_host(dir);
    if (!a.options.empty()) {
        host.clear_events();
        return 0;
    }
    std::string doc = "{\"events\":[";
    bool first = true;
    for (const Event &e : host.events()) {
        const char *kind = e.kind == Event::Open    ? "open"
                           : e.kind == Event::Ioctl ? "ioctl"
                                                    : "close";
        const std::string decoded = e.kind == Event::Ioctl ? decoded_arg(e) : "";
        if (json) {
            doc += std::string(first ? "" : ",") + "{\"kind\":" + json_string(kind) +
                   ",\"pid\":" + std::to_string(e.pid) + ",\"path\":" + json_string(e.path) +
                   ",\"fd\":" + std::to_string(e.fd);
            if (e.kind == Event::Open)
                doc += ",\"flags\":" + std::to_string(e.flags);
            if (e.kind == Event::Ioctl)
                doc += ",\"request\":" + std::to_string(e.request) +
                       ",\"decoded\":" + json_string(decoded);
            doc += ",\"result\":" + std::to_string(e.result) +
                   ",\"errno\":" + std::to_string(e.err) + "}";
            first = false;
            continue;
        }
        std::string line = std::to_string(e.pid) + " " + kind + " " + e.path;
        if (e.kind == Event::Open) {
            char flags[16];
            std::snprintf(flags, sizeof flags, "0x%x", static_cast<unsigned>(e.flags));
            line += std::string(" flags=") + flags + " -> " +
                    (e.fd >= 0 ? "fd " + std::to_string(e.fd) : "-1 " + errno_name(e.err));
        } else {
            line += " fd=" + std::to_string(e.fd);
            if (e.kind == Event::Ioctl) {
                line += " request=" + std::to_string(e.request) + " " + request_name(e.request);
                if (e.request == IOCTL_SET_GPU_CONF && !decoded.empty())
                    line += " " + decoded;
            }
            line += " -> " + std::to_string(e.result);
            if (e.result < 0)
                line += " " + errno_name(e.err);
            else if (e.request == IOCTL_GET_DEVICE_INFO && !decoded.empty())
                line += " " + decoded;
        }
        std::printf("%s\n", line.c_str());
    }
    if (json)
        std::printf("%s]}\n", doc.c_str());
    return 0;
}

struct Verb {
    const char *name;
    int (*run)(const std::string &dir, const Args &args, bool json);
};

const Verb verbs[] = {
    {"init", sim_init}, {"add", sim_add},   {"remove", sim_remove},
    {"set", sim_set},   {"show", sim_show}, {"events", sim_events},
};

} // namespace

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
        "      --ok                   clear every fault first\n"
        "  sim show                   the 8 device files: present or absent, address, VFs,\n"
        "                             faults\n"
        "  sim events [--clear]       the driver's event log (open, request, close), or\n"
        "                             empty it\n"
        "  INDEX is the device's position 0..7, its number 32..39 or its path\n"
        "  /dev/vmgfx32../dev/vmgfx39. `sim init` creates DIR and replaces any host in it.\n");
}

int run_sim(const GlobalOptions &options, const Args &args)
{
    if (args.empty())
        return usage_error("sim: missing VERB (init, add, remove, set, show or events)");
    const Verb *verb = nullptr;
    for (const Verb &v : verbs) {
        if (args[0] == v.name)
            verb = &v;
    }
    if (!verb)
        return usage_error("sim: unknown verb '" + args[0] + "'");
    const std::string prefix = std::string("sim ") + verb->name + ": ";
    std::string dir = options.sim_dir;
    if (dir.empty()) {
        const char *env = std::getenv(vmgfxsim::kStateDirEnv);
        dir = env ? env : "";
    }
    if (dir.empty())
        return usage_error(prefix + "no state directory: give --sim DIR or set VMGFX_SIM_DIR");
    try {
        return verb->run(dir, Args(args.begin() + 1, args.end()), options.json);
    } catch (const UsageError &e) {
        return usage_error(prefix + e.what());
    } catch (const std::exception &e) {
        return fail(1, prefix + e.what());
    }
}

} // namespace cli
