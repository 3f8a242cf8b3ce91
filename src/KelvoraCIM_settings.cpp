// The provider's settings: the broker's environment, else the settings file.
//
// The file: lines `NAME=value` with the environment's names; white space
// around the line, the name and the value is not part of them; blank lines
// and lines whose first other character is `#` say nothing. Values are taken
// as written (no quotes are removed). A line without `=`, one holding a NUL
// byte, one naming no known setting and one naming a setting an earlier line
// set are each ignored with a warning record; the other lines still count.
// A file that anyone but root may write, or that sits in a directory anyone
// but root may write, is ignored whole, with one warning record: it decides
// who may change a VF count. So is one that is not a regular file, cannot be
// read, or is larger than kSettingsFileMax.
#include "KelvoraCIM_settings.h"

#include "KelvoraCIM_log.h"
#include "KelvoraCIM_text.h"
#include "drv_operation_lists.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kelvora
{

namespace
{

constexpr const char *kSettingsPath = KELVORA_SETTINGS_FILE;
constexpr int kSettingCount = 3;
constexpr const char *kNames[kSettingCount] = {kModifyVfNumEnv, kChangePrincipalsEnv,
                                               kRefreshSecondsEnv};
constexpr int64_t kLookIntervalNs = 1000000000;

const char *name_of(Setting setting)
{
    return kNames[static_cast<int>(setting)];
}

// --- A look at the file and the directories it lies in ----------------------

// fstat through the system call itself: the C library's wrappers carry
// symbol versions newer than the oldest hosts the module ships to.
#ifdef SYS_fstat64
using KernelStat = struct stat64;
constexpr long kFstatCall = SYS_fstat64;
#else
using KernelStat = struct stat;
constexpr long kFstatCall = SYS_fstat;
#endif

// What a look saw of one path: any change to it makes the file read again.
struct Seen {
    int error = 0; // errno of the open or fstat that failed, else 0
    uint64_t device = 0, inode = 0, size = 0;
    uint32_t mode = 0, owner = 0, group = 0;
    int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;

    bool operator==(const Seen &o) const
    {
        return error == o.error && device == o.device && inode == o.inode && size == o.size &&
               mode == o.mode && owner == o.owner && group == o.group &&
               modified_s == o.modified_s && modified_ns == o.modified_ns &&
               changed_s == o.changed_s && changed_ns == o.changed_ns;
    }
};

// The open descriptor (or -1) and what fstat said of it.
int open_and_see(const char *path, int flags, Seen *seen)
{
    *seen = Seen{};
    const int fd = open(path, flags | O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        seen->error = errno;
        return -1;
    }
    KernelStat st{};
    if (syscall(kFstatCall, fd, &st) != 0) {
        seen->error = errno;
        close(fd);
        return -1;
    }
    *seen = Seen{0,
                 static_cast<uint64_t>(st.st_dev),
                 static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size),
                 static_cast<uint32_t>(st.st_mode),
                 static_cast<uint32_t>(st.st_uid),
                 static_cast<uint32_t>(st.st_gid),
                 static_cast<int64_t>(st.st_mtim.tv_sec),
                 static_cast<int64_t>(st.st_mtim.tv_nsec),
                 static_cast<int64_t>(st.st_ctim.tv_sec),
                 static_cast<int64_t>(st.st_ctim.tv_nsec)};
    return fd;
}

bool only_root_may_write(const Seen &seen)
{
    return seen.owner == 0 && (seen.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "/", "/etc", "/etc/kelvoracim" for the file's path.
constexpr int kMaxDirectories = 8;
constexpr size_t kPathMax = 256;

struct Look {
    int directories = 0;
    char directory[kMaxDirectories][kPathMax] = {};
    Seen directory_seen[kMaxDirectories];
    Seen file_seen;

    bool operator==(const Look &o) const
    {
        if (directories != o.directories || !(file_seen == o.file_seen))
            return false;
        for (int i = 0; i < directories; ++i) {
            if (!(directory_seen[i] == o.directory_seen[i]))
                return false;
        }
        return true;
    }
};

void list_directories(Look *look)
{
    look->directories = 0;
    const char *end = strrchr(kSettingsPath, '/');
    for (const char *p = kSettingsPath;
         p != nullptr && p <= end && look->directories < kMaxDirectories; p = strchr(p + 1, '/')) {
        const size_t length = p == kSettingsPath ? 1 : static_cast<size_t>(p - kSettingsPath);
        if (length >= kPathMax)
            break;
        memcpy(look->directory[look->directories], kSettingsPath, length);
        look->directory[look->directories][length] = '\0';
        ++look->directories;
    }
}

// Sees the file and its directories; returns the file's descriptor or -1.
int look_at_file(Look *look)
{
    list_directories(look);
    for (int i = 0; i < look->directories; ++i) {
        const int fd = open_and_see(look->directory[i], O_DIRECTORY, &look->directory_seen[i]);
        if (fd >= 0)
            close(fd);
    }
    // Not through a symbolic link: the link's target may lie anywhere. Never
    // waiting on a FIFO put there.
    return open_and_see(kSettingsPath, O_NOFOLLOW | O_NONBLOCK, &look->file_seen);
}

// Why the file may not be used, after one warning record; false when it may.
bool unusable(const Look &look)
{
    const Seen &file = look.file_seen;
    if (file.error == ENOENT)
        return true; // no file: nothing to say
    if (file.error == ELOOP) {
        log_record(LOG_WARNING, "kelvora_cim: %s is ignored: it is a symbolic link", kSettingsPath);
        return true;
    }
    if (file.error != 0) {
        errno = file.error;
        log_record(LOG_WARNING, "kelvora_cim: %s is ignored: it could not be opened: %m",
                   kSettingsPath);
        return true;
    }
    if (!S_ISREG(file.mode)) {
        log_record(LOG_WARNING, "kelvora_cim: %s is ignored: it is not a regular file",
                   kSettingsPath);
        return true;
    }
    if (!only_root_may_write(file)) {
        log_record(LOG_WARNING,
                   "kelvora_cim: %s is ignored: %s; it decides who may change a VF count, so "
                   "only root may write it",
                   kSettingsPath,
                   file.owner != 0 ? "it is not owned by root"
                                   : "its group or others may write it");
        return true;
    }
    for (int i = 0; i < look.directories; ++i) {
        const Seen &directory = look.directory_seen[i];
        if (directory.error != 0 || !only_root_may_write(directory)) {
            errno = directory.error;
            log_record(LOG_WARNING,
                       directory.error != 0
                           ? "kelvora_cim: %s is ignored: its directory %s could not be checked: %m"
                           : "kelvora_cim: %s is ignored: anyone but root may write its directory "
                             "%s; the file decides who may change a VF count",
                       kSettingsPath, look.directory[i]);
            return true;
        }
    }
    if (file.size > kSettingsFileMax) {
        log_record(LOG_WARNING, "kelvora_cim: %s is ignored: it is larger than %u bytes",
                   kSettingsPath, static_cast<unsigned>(kSettingsFileMax));
        return true;
    }
    return false;
}

// --- The file's values --------------------------------------------------------

// Each value ends in a NUL; at[s] is its offset plus one, 0 when not set.
struct FileValues {
    char text[kSettingsFileMax + 1];
    size_t used;
    size_t at[kSettingCount];
};

char *trimmed(char *begin, char *end, char **trimmed_end)
{
    while (begin < end && is_space(*begin))
        ++begin;
    while (end > begin && is_space(end[-1]))
        --end;
    *trimmed_end = end;
    return begin;
}

int setting_named(const char *name, size_t length)
{
    for (int s = 0; s < kSettingCount; ++s) {
        if (strlen(kNames[s]) == length && memcmp(kNames[s], name, length) == 0)
            return s;
    }
    return -1;
}

void ignored_line(unsigned line, const char *why, const char *name = "")
{
    LoggedText shown(name);
    log_record(LOG_WARNING, "kelvora_cim: %s line %u: %s%s: ignored", kSettingsPath, line, why,
               shown.c_str());
}

void parse_line(char *begin, char *end, unsigned number, FileValues *values, unsigned *set_on_line)
{
    char *line_end = nullptr;
    char *line = trimmed(begin, end, &line_end);
    if (line == line_end || *line == '#')
        return;
    if (memchr(line, '\0', static_cast<size_t>(line_end - line)) != nullptr)
        return ignored_line(number, "it holds a NUL byte");
    char *equals = static_cast<char *>(memchr(line, '=', static_cast<size_t>(line_end - line)));
    if (equals == nullptr)
        return ignored_line(number, "not NAME=value");
    char *name_end = nullptr;
    const char *name = trimmed(line, equals, &name_end);
    *name_end = '\0';
    const int s = setting_named(name, static_cast<size_t>(name_end - name));
    if (s < 0)
        return ignored_line(number, "no such setting: ", name);
    if (set_on_line[s] != 0)
        return ignored_line(number, "set on an earlier line: ", name);
    char *value_end = nullptr;
    const char *value = trimmed(equals + 1, line_end, &value_end);
    const size_t length = static_cast<size_t>(value_end - value);
    memcpy(values->text + values->used, value, length);
    values->text[values->used + length] = '\0';
    values->at[s] = values->used + 1;
    values->used += length + 1;
    set_on_line[s] = number;
}

// `text` holds `size` bytes of the file (the values take no more room than
// the lines they come from); `values` hold none yet.
void parse_file(char *text, size_t size, FileValues *values)
{
    unsigned set_on_line[kSettingCount] = {};
    char *end = text + size;
    unsigned number = 1;
    for (char *line = text; line < end; ++number) {
        char *newline = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        char *line_end = newline != nullptr ? newline : end;
        parse_line(line, line_end, number, values, set_on_line);
        line = line_end + 1;
    }
}

// Reads the whole file, at most kSettingsFileMax bytes; -1 when it could not
// be read or holds more (it may have grown since fstat).
ssize_t read_file(int fd, char *buffer)
{
    size_t size = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer + size, kSettingsFileMax + 1 - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return static_cast<ssize_t>(size);
        size += static_cast<size_t>(got);
        if (size > kSettingsFileMax)
            return -1;
    }
}

// --- The values in use, and the looks that renew them -------------------------

pthread_mutex_t values_lock = PTHREAD_MUTEX_INITIALIZER;
FileValues in_use; // under values_lock

// Under look_lock: the last look, and the room a reading needs (kept off
// the request's stack).
pthread_mutex_t look_lock = PTHREAD_MUTEX_INITIALIZER;
Look last_look;
bool looked = false;
char file_text[kSettingsFileMax + 1];
FileValues parsed;

void use_values(const FileValues &values)
{
    Locked lock(values_lock);
    in_use.used = values.used;
    memcpy(in_use.text, values.text, values.used);
    memcpy(in_use.at, values.at, sizeof in_use.at);
}

// Under look_lock: what the file at `fd` (or none) now says.
void read_values(const Look &look, int fd)
{
    parsed.used = 0;
    for (size_t &at : parsed.at)
        at = 0;
    if (!unusable(look)) {
        const ssize_t size = read_file(fd, file_text);
        if (size >= 0)
            parse_file(file_text, static_cast<size_t>(size), &parsed);
        else
            log_record(LOG_WARNING,
                       "kelvora_cim: %s is ignored: it could not be read whole (at most %u "
                       "bytes)",
                       kSettingsPath, static_cast<unsigned>(kSettingsFileMax));
    }
    use_values(parsed);
}

void look_now()
{
    Look look;
    const int fd = look_at_file(&look);
    if (!looked || !(look == last_look))
        read_values(look, fd);
    if (fd >= 0)
        close(fd);
    last_look = look;
    looked = true;
}

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr int64_t kNeverLooked = INT64_MIN;
std::atomic<int64_t> next_look_ns{kNeverLooked};
std::atomic<bool> looking{false};

// Under look_lock.
void look_and_schedule()
{
    look_now();
    next_look_ns.store(monotonic_ns() + kLookIntervalNs, std::memory_order_release);
}

// The first call waits for the first look, so that no setting is ever read
// before the file was; later ones leave a due look to whichever finds it
// first and use the values before it meanwhile.
void look_if_due()
{
    const int64_t due = next_look_ns.load(std::memory_order_acquire);
    if (due == kNeverLooked) {
        Locked lock(look_lock);
        if (!looked)
            look_and_schedule();
        return;
    }
    if (monotonic_ns() < due || looking.exchange(true, std::memory_order_acquire))
        return;
    {
        Locked lock(look_lock);
        look_and_schedule();
    }
    looking.store(false, std::memory_order_release);
}

void copy_file_value(Setting setting, char *copy, const char **text)
{
    Locked lock(values_lock);
    const size_t at = in_use.at[static_cast<int>(setting)];
    if (at == 0)
        return;
    const char *value = in_use.text + at - 1;
    memcpy(copy, value, strlen(value) + 1);
    *text = copy;
}

} // namespace

void read_setting(Setting setting, SettingText *value) noexcept
{
    value->text_ = getenv(name_of(setting));
    if (value->text_ != nullptr)
        return;
    look_if_due();
    copy_file_value(setting, value->copy_, &value->text_);
}

} // namespace kelvora
