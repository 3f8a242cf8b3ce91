/* The control side of the simulator: plain file operations on the state directory. */
#include "sim_state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vmgfxsim
{

namespace
{

[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

void check_index(int index)
{
    if (!device_path(index))
        throw std::out_of_range("no simulated device with index " + std::to_string(index));
}

/* The whole file, or nothing when it does not exist. */
std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return std::nullopt;
        fail("cannot read", path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/* A name no other write, in this or any other process or thread, uses at
 * the same time. */
std::string temporary_name(const std::string &path)
{
    static std::atomic<unsigned long> writes{0};
    return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(syscall(SYS_gettid)) +
           "." + std::to_string(writes.fetch_add(1, std::memory_order_relaxed));
}

/* Written beside and renamed over, so a reader in another process sees either
 * the old or the new content, never a mix. */
void write_file_atomically(const std::string &path, const std::string &content)
{
    const std::string temporary = temporary_name(path);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out.flush())
            fail("cannot write", temporary);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
        fail("cannot rename onto", path);
}

void remove_file(const std::string &path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("cannot remove", path);
}

/* An flock on the state directory itself: a device's .conf and .record are
 * written as a pair, and release() reads before it writes, so control calls
 * from any thread or process take turns. Each holder opens the directory
 * anew, and flock excludes across open file descriptions, threads included. */
class DirectoryLock
{
  public:
    DirectoryLock(const std::string &dir, int operation)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ < 0)
            fail("cannot open", dir);
        while (flock(fd_, operation) != 0) {
            if (errno != EINTR) {
                const int err = errno;
                close(fd_);
                errno = err;
                fail("cannot lock", dir);
            }
        }
    }
    ~DirectoryLock() { close(fd_); }
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

  private:
    int fd_;
};

std::string event_log_path(const std::string &dir)
{
    char path[state::kPathMax];
    if (!state::event_log_file(path, sizeof path, dir.c_str()))
        throw std::length_error("state directory path too long: " + dir);
    return path;
}

/* strncpy semantics: NUL-padded, and no NUL at all when the text fills the field. */
template <size_t N> void copy_text(char (&field)[N], const std::string &text)
{
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N));
}

/* A text field that always keeps its NUL, unlike the BDF fields. */
template <size_t N> void set_label(char (&field)[N], const std::string &text)
{
    snprintf(field, N, "%s", text.c_str());
}

} // namespace

kelvora_device_info_t make_record(const std::string &pf_bdf, uint32_t vf_count)
{
    kelvora_device_info_t record{};
    set_label(record.identifier, "Kelvora virtual GPU " + pf_bdf);
    record.deviceID = 0x4b56;
    copy_text(record.pfBDF, pf_bdf);
    record.pfFBSize = 16384;
    record.vfCount = vf_count;
    record.schedIntv = 1000;
    for (int k = 0; k < KELVORA_MAX_VFS; ++k) {
        kelvora_vf_info_t &vf = record.vfInfo[k];
        set_label(vf.identifier, "Kelvora virtual function " + std::to_string(k));
        vf.funcID = k + 1;
        copy_text(vf.vfBDF, "vf." + std::to_string(k));
        vf.vfFBSize = uint64_t{1} << 30;
        vf.vfStatus = static_cast<uint32_t>(k) < vf_count ? 1 : 0;
    }
    return record;
}

bool operator==(const DeviceConfig &a, const DeviceConfig &b)
{
    return a.present == b.present && a.open_errno == b.open_errno && a.refuse_get == b.refuse_get &&
           a.refuse_set == b.refuse_set && a.report_count == b.report_count &&
           a.set_delay_ms == b.set_delay_ms && a.hold_get == b.hold_get &&
           a.hold_set == b.hold_set && a.hold_get_reply == b.hold_get_reply &&
           a.hold_get_replies == b.hold_get_replies && a.hold_get_steps == b.hold_get_steps &&
           memcmp(&a.record, &b.record, sizeof a.record) == 0;
}

DeviceConfig present_device(const kelvora_device_info_t &record)
{
    DeviceConfig config;
    config.present = true;
    config.record = record;
    return config;
}

bool opened(const std::vector<Event> &events, int index)
{
    const char *path = device_path(index);
    for (const Event &e : events)
        if (e.kind == Event::Open && path && e.path == path)
            return true;
    return false;
}

bool all_closed(const std::vector<Event> &events)
{
    std::map<std::pair<pid_t, int>, int> open_count;
    for (const Event &e : events) {
        if (e.kind == Event::Open && e.fd >= 0)
            ++open_count[{e.pid, e.fd}];
        else if (e.kind == Event::Close)
            --open_count[{e.pid, e.fd}];
    }
    for (const auto &entry : open_count)
        if (entry.second > 0)
            return false;
    return true;
}

std::vector<Event> requests(const std::vector<Event> &events, int index)
{
    const char *path = device_path(index);
    std::vector<Event> found;
    for (const Event &e : events)
        if (e.kind == Event::Ioctl && path && e.path == path)
            found.push_back(e);
    return found;
}

Host::Host(std::string dir) : dir_(std::move(dir))
{
    if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST)
        fail("cannot create", dir_);
}

Host Host::temporary()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmgfxsim.XXXXXX";
    if (!mkdtemp(pattern.data()))
        fail("cannot create", pattern);
    return Host(pattern);
}

void Host::activate() const
{
    if (setenv(kStateDirEnv, dir_.c_str(), 1) != 0)
        fail("cannot set", kStateDirEnv);
}

void Host::deactivate()
{
    unsetenv(kStateDirEnv);
}

std::string Host::device_file(int index, const char *suffix) const
{
    check_index(index);
    char path[state::kPathMax];
    if (!state::device_file(path, sizeof path, dir_.c_str(), index, suffix))
        throw std::length_error("state directory path too long: " + dir_);
    return path;
}

void Host::set(int index, const DeviceConfig &config)
{
    DirectoryLock lock(dir_, LOCK_EX);
    if (!config.present) {
        remove_device_files(index);
        return;
    }
    /* The record first: a device becomes present with its .conf file. */
    write_file_atomically(
        device_file(index, state::kRecordSuffix),
        std::string(reinterpret_cast<const char *>(&config.record), sizeof config.record));
    write_file_atomically(device_file(index, state::kConfSuffix), state::format_conf(config));
}

DeviceConfig Host::get(int index) const
{
    DirectoryLock lock(dir_, LOCK_SH);
    return read_device(index);
}

DeviceConfig Host::read_device(int index) const
{
    DeviceConfig config;
    const std::optional<std::string> conf = read_file(device_file(index, state::kConfSuffix));
    if (!conf)
        return config;
    config.present = true;
    state::parse_conf(conf->c_str(), config);
    const std::string path = device_file(index, state::kRecordSuffix);
    const std::optional<std::string> record = read_file(path);
    if (!record || record->size() != sizeof config.record)
        throw std::runtime_error("missing or malformed device record " + path);
    memcpy(&config.record, record->data(), sizeof config.record);
    return config;
}

void Host::remove(int index)
{
    DirectoryLock lock(dir_, LOCK_EX);
    remove_device_files(index);
}

void Host::remove_device_files(int index)
{
    remove_file(device_file(index, state::kConfSuffix));
    remove_file(device_file(index, state::kRecordSuffix));
}

void Host::release(int index)
{
    DirectoryLock lock(dir_, LOCK_EX);
    DeviceConfig config = read_device(index);
    if (!config.present)
        return;
    config.hold_get = false;
    config.hold_set = false;
    config.hold_get_reply = false;
    config.hold_get_replies = false;
    config.hold_get_steps = false;
    /* Only the .conf: the record may be changed meanwhile by a request the
     * driver is answering, and writing it back would undo that change. */
    write_file_atomically(device_file(index, state::kConfSuffix), state::format_conf(config));
}

// The held request polls for its marker and deletes it as it goes on.
void Host::release_held(const Event &held)
{
    const int index = vmgfxsim::device_index(held.path);
    char path[state::kPathMax];
    if (index < 0 ||
        !state::release_marker_file(path, sizeof path, dir_.c_str(), index, held.pid, held.fd))
        throw std::out_of_range("not a held request on a device: " + held.path);
    write_file_atomically(path, "");
}

void Host::reset()
{
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
        remove(i);
    clear_events();
}

std::vector<Event> Host::events(std::vector<size_t> *malformed_lines) const
{
    std::vector<Event> events;
    const std::optional<std::string> log = read_file(event_log_path(dir_));
    if (!log)
        return events;
    /* Requests append while this reads, so a last line without its newline
     * is still being written: it is not an event yet, nor a malformed one. */
    std::istringstream lines(log->substr(0, log->rfind('\n') + 1));
    size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        try {
            events.push_back(state::parse_event(line));
        } catch (const std::runtime_error &) {
            if (!malformed_lines)
                throw;
            malformed_lines->push_back(number);
        }
    }
    return events;
}

void Host::clear_events()
{
    const std::string path = event_log_path(dir_);
    if (truncate(path.c_str(), 0) != 0 && errno != ENOENT)
        fail("cannot empty", path);
}

void Host::remove_all()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

} // namespace vmgfxsim
