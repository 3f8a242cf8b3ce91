/*
 * Maps devices to and from their paths, builds the names of the files that hold a simulated
 * device's state, and converts behaviour settings and event records to and from text. The
 * interposer formats each event into one complete line; parse_event turns such a line back into an
 * Event, so a change to a format function must be matched there. Functions that fill a caller's
 * buffer allocate no strings and report failure as 0 or false, while the parsers of event lines
 * throw std::runtime_error on malformed input. Nothing here opens a file or keeps mutable state.
 */
#include "sim_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vmgfxsim
{

namespace
{
// A path's position here is its device index, so the list must supply exactly KELVORA_DEVICE_COUNT
// entries: a missing one would be a null pointer that device_index passes to strcmp.
const char *const kDevicePaths[KELVORA_DEVICE_COUNT] = {KELVORA_DEVICE_PATHS};
} // namespace

// Gives nullptr for an index out of range. device_file checks for that, but the event formatters
// print the path with %s and need a valid index.
const char *device_path(int index)
{
    return index >= 0 && index < KELVORA_DEVICE_COUNT ? kDevicePaths[index] : nullptr;
}

int device_index(const std::string &path)
{
    return state::device_index(path.c_str());
}

// These words start each event line and kind_of compares against them, so writer and parser stay
// in step when one is changed here.
const char *event_kind_name(Event::Kind kind)
{
    switch (kind) {
    case Event::Open:
        return "open";
    case Event::Ioctl:
        return "ioctl";
    case Event::Close:
        return "close";
    case Event::Held:
        return "held";
    }
    return "unknown";
}

namespace state
{

namespace
{

/* Each behaviour key once, with how it reads and writes its field. */
struct ConfKey {
    const char *name;
    long (*get)(const DeviceConfig &);
    void (*set)(DeviceConfig &, long);
};

// parse_conf and format_conf both walk this table, so a new setting needs only one entry. Flags
// are normalised: hold_get=5 is stored as true and written back as 1.
const ConfKey kConfKeys[] = {
    {"open_errno", [](const DeviceConfig &c) -> long { return c.open_errno; },
     [](DeviceConfig &c, long v) { c.open_errno = static_cast<int>(v); }},
    {"refuse_get", [](const DeviceConfig &c) -> long { return c.refuse_get; },
     [](DeviceConfig &c, long v) { c.refuse_get = v != 0; }},
    {"refuse_set", [](const DeviceConfig &c) -> long { return c.refuse_set; },
     [](DeviceConfig &c, long v) { c.refuse_set = v != 0; }},
    {"report_count", [](const DeviceConfig &c) -> long { return c.report_count; },
     [](DeviceConfig &c, long v) { c.report_count = static_cast<int>(v); }},
    {"set_delay_ms", [](const DeviceConfig &c) -> long { return c.set_delay_ms; },
     [](DeviceConfig &c, long v) { c.set_delay_ms = static_cast<unsigned>(v); }},
    {"hold_get", [](const DeviceConfig &c) -> long { return c.hold_get; },
     [](DeviceConfig &c, long v) { c.hold_get = v != 0; }},
    {"hold_set", [](const DeviceConfig &c) -> long { return c.hold_set; },
     [](DeviceConfig &c, long v) { c.hold_set = v != 0; }},
    {"hold_get_reply", [](const DeviceConfig &c) -> long { return c.hold_get_reply; },
     [](DeviceConfig &c, long v) { c.hold_get_reply = v != 0; }},
    {"hold_get_replies", [](const DeviceConfig &c) -> long { return c.hold_get_replies; },
     [](DeviceConfig &c, long v) { c.hold_get_replies = v != 0; }},
    {"hold_get_steps", [](const DeviceConfig &c) -> long { return c.hold_get_steps; },
     [](DeviceConfig &c, long v) { c.hold_get_steps = v != 0; }},
};

// Applies one line given as [begin, end), without its newline. A line with no '=', an unknown key
// or an unusable value is skipped, leaving the field as it was.
void apply_conf_line(const char *begin, const char *end, DeviceConfig &config)
{
    const char *eq = static_cast<const char *>(memchr(begin, '=', end - begin));
    if (!eq)
        return;
    const size_t key_len = eq - begin;
    for (const ConfKey &key : kConfKeys) {
        // The length is compared first, so that hold_get does not match a line for hold_get_reply.
        if (strlen(key.name) != key_len || memcmp(key.name, begin, key_len) != 0)
            continue;
        char value[32];
        const size_t value_len = end - eq - 1;
        if (value_len == 0 || value_len >= sizeof value)
            return;
        // The value is copied to get a terminator of its own; in the full text strtol would stop
        // at the newline and the *stop test would reject valid numbers. With the copy, "12x" stops
        // at 'x' and is ignored.
        memcpy(value, eq + 1, value_len);
        value[value_len] = '\0';
        char *stop = nullptr;
        const long v = strtol(value, &stop, 10);
        if (*stop == '\0')
            key.set(config, v);
        return;
    }
}

Event::Kind kind_of(const std::string &word)
{
    for (Event::Kind kind : {Event::Open, Event::Ioctl, Event::Close, Event::Held})
        if (word == event_kind_name(kind))
            return kind;
    throw std::runtime_error("not an event kind: " + word);
}

/* snprintf's result as a length, 0 when the text did not fit. */
size_t fitted(int written, size_t size)
{
    // snprintf returns the length the whole text needs, without its terminator. With a size of 64,
    // 63 fits and 64 means the text was cut.
    return written >= 0 && static_cast<size_t>(written) < size ? static_cast<size_t>(written) : 0;
}

// Two digits make one byte, so "0aff" becomes 0x0a, 0xff. Empty text gives no bytes, which is how
// an ioctl logged without an argument reads back.
std::vector<uint8_t> bytes_of_hex(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        throw std::runtime_error("odd hex length in event line");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *stop = nullptr;
        const std::string pair = hex.substr(i, 2);
        bytes.push_back(static_cast<uint8_t>(strtoul(pair.c_str(), &stop, 16)));
        if (*stop != '\0')
            throw std::runtime_error("bad hex in event line");
    }
    return bytes;
}

long number_of(const std::string &key, const std::string &text)
{
    char *stop = nullptr;
    // Base 0 accepts both the 0x form used for flags and the decimal form of the other fields.
    const long v = strtol(text.c_str(), &stop, 0);
    // Empty text needs its own test, since strtol leaves stop at the terminator there too.
    if (text.empty() || *stop != '\0')
        throw std::runtime_error("bad number for " + key + ": " + text);
    return v;
}

} // namespace

// Only an exact match counts; another spelling of the same path gives -1, and the interposer then
// forwards the open. path must not be null.
int device_index(const char *path)
{
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
        if (strcmp(path, kDevicePaths[i]) == 0)
            return i;
    return -1;
}

bool device_file(char *buf, size_t size, const char *dir, int index, const char *suffix)
{
    const char *path = device_path(index);
    if (!path)
        return false;
    // Relies on each device path containing a slash.
    const char *name = strrchr(path, '/') + 1;
    return fitted(snprintf(buf, size, "%s/%s%s", dir, name, suffix), size) != 0;
}

bool event_log_file(char *buf, size_t size, const char *dir)
{
    return fitted(snprintf(buf, size, "%s/%s", dir, kEventLogName), size) != 0;
}

// Process 1200 waiting on descriptor 7 gets the suffix ".release-1200-7". Having both numbers in
// the name keeps apart processes that use the same descriptor number.
bool release_marker_file(char *buf, size_t size, const char *dir, int index, pid_t pid, int fd)
{
    char suffix[64];
    return fitted(snprintf(suffix, sizeof suffix, ".release-%d-%d", static_cast<int>(pid), fd),
                  sizeof suffix) != 0 &&
           device_file(buf, size, dir, index, suffix);
}

// Keys that are not in the text keep their value in config, so the caller resets it first if it
// wants defaults. When a key is repeated, the last usable value wins.
void parse_conf(const char *text, DeviceConfig &config)
{
    while (*text) {
        const char *end = strchr(text, '\n');
        if (!end)
            end = text + strlen(text);
        apply_conf_line(text, end, config);
        // Steps over a newline but stays on the terminator, so a last line without a newline is
        // applied and the loop still ends.
        text = *end ? end + 1 : end;
    }
}

std::string format_conf(const DeviceConfig &config)
{
    std::string text;
    for (const ConfKey &key : kConfKeys)
        text += std::string(key.name) + "=" + std::to_string(key.get(config)) + "\n";
    return text;
}

size_t format_open_event(char *buf, size_t size, pid_t pid, const char *path, int flags, int result,
                         int err)
{
    return fitted(snprintf(buf, size, "%s pid=%d path=%s flags=0x%x result=%d errno=%d\n",
                           event_kind_name(Event::Open), static_cast<int>(pid), path,
                           static_cast<unsigned>(flags), result, err),
                  size);
}

size_t format_ioctl_event(char *buf, size_t size, pid_t pid, const char *path, int fd,
                          unsigned long request, const void *arg, size_t arg_size, int result,
                          int err)
{
    size_t len =
        fitted(snprintf(buf, size, "%s pid=%d path=%s fd=%d request=%lu result=%d errno=%d arg=",
                        event_kind_name(Event::Ioctl), static_cast<int>(pid), path, fd, request,
                        result, err),
               size);
    // Each byte takes two digits, and the extra 2 are the newline and the terminator: a
    // 100-character head with 20 bytes needs 142. If that does not fit, 0 is returned and the
    // interposer logs nothing rather than a partial line.
    if (len == 0 || len + 2 * arg_size + 2 > size)
        return 0;
    static const char kHex[] = "0123456789abcdef";
    const auto *bytes = static_cast<const unsigned char *>(arg);
    for (size_t i = 0; i < arg_size; ++i) {
        buf[len++] = kHex[bytes[i] >> 4];
        buf[len++] = kHex[bytes[i] & 0xf];
    }
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

size_t format_close_event(char *buf, size_t size, pid_t pid, const char *path, int fd, int result,
                          int err)
{
    return fitted(snprintf(buf, size, "%s pid=%d path=%s fd=%d result=%d errno=%d\n",
                           event_kind_name(Event::Close), static_cast<int>(pid), path, fd, result,
                           err),
                  size);
}

size_t format_held_event(char *buf, size_t size, pid_t pid, const char *path, int fd,
                         unsigned long request)
{
    return fitted(snprintf(buf, size, "%s pid=%d path=%s fd=%d request=%lu\n",
                           event_kind_name(Event::Held), static_cast<int>(pid), path, fd, request),
                  size);
}

// Fields may come in any order, and absent ones keep Event's defaults. Words are split at
// whitespace, so a value cannot contain a space.
Event parse_event(const std::string &line)
{
    std::istringstream words(line);
    std::string word;
    if (!(words >> word))
        throw std::runtime_error("empty event line");
    Event event;
    event.kind = kind_of(word);
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("bad field in event line: " + word);
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "path")
            event.path = value;
        else if (key == "arg")
            event.arg = bytes_of_hex(value);
        else if (key == "pid")
            event.pid = static_cast<pid_t>(number_of(key, value));
        else if (key == "flags")
            event.flags = static_cast<int>(number_of(key, value));
        else if (key == "fd")
            event.fd = static_cast<int>(number_of(key, value));
        else if (key == "request")
            event.request = static_cast<unsigned long>(number_of(key, value));
        else if (key == "result")
            event.result = static_cast<int>(number_of(key, value));
        else if (key == "errno")
            event.err = static_cast<int>(number_of(key, value));
        else
            throw std::runtime_error("unknown field in event line: " + key);
    }
    // An open line has no fd field; its result is the new descriptor, or -1 when the open was
    // refused.
    if (event.kind == Event::Open)
        event.fd = event.result;
    return event;
}

} // namespace state
} // namespace vmgfxsim
