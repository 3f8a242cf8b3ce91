/*
 * libvmgfxsim.so: stands in for the GPU virtualization driver by interposing
 * the calls a program makes on its device files. With VMGFX_SIM_DIR unset
 * every call goes straight to the next definition; with it set, only the
 * exact device paths and the descriptors opened on them are answered here.
 *
 * The code on these paths uses caller buffers and C calls only, so nothing can
 * throw out of an entry point, and it takes no process-wide lock: the fd table
 * is an array of atomics (nothing to repair after fork), device files are
 * guarded with flock, and event lines are single O_APPEND writes.
 */
#include "sim_state.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define VMGFXSIM_EXPORT extern "C" __attribute__((visibility("default")))

VMGFXSIM_EXPORT int __open_2(const char *path, int flags);
VMGFXSIM_EXPORT int __open64_2(const char *path, int flags);

namespace
{

using namespace vmgfxsim;

/* ---- the next definitions ---------------------------------------------- */

struct NextSymbol {
    const char *name;
    std::atomic<void *> fn;
};

NextSymbol g_open{"open", {nullptr}};
NextSymbol g_open64{"open64", {nullptr}};
NextSymbol g_openat{"openat", {nullptr}};
NextSymbol g_openat64{"openat64", {nullptr}};
NextSymbol g_open_2{"__open_2", {nullptr}};
NextSymbol g_open64_2{"__open64_2", {nullptr}};
NextSymbol g_ioctl{"ioctl", {nullptr}};
NextSymbol g_close{"close", {nullptr}};

/* Set while this thread is inside dlsym, which may itself open files. */
thread_local bool t_resolving = false;

/* The next definition, or nullptr while it cannot be resolved; callers then
 * fall back to the system call. */
template <typename Fn> Fn next(NextSymbol &symbol)
{
    void *fn = symbol.fn.load(std::memory_order_acquire);
    if (!fn && !t_resolving) {
        t_resolving = true;
        fn = dlsym(RTLD_NEXT, symbol.name);
        t_resolving = false;
        symbol.fn.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(fn);
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

int raw_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

int next_open(NextSymbol &symbol, const char *path, int flags, mode_t mode)
{
    if (auto fn = next<OpenFn>(symbol))
        return fn(path, flags, mode);
    return raw_openat(AT_FDCWD, path, flags, mode);
}

int next_openat(NextSymbol &symbol, int dirfd, const char *path, int flags, mode_t mode)
{
    if (auto fn = next<OpenatFn>(symbol))
        return fn(dirfd, path, flags, mode);
    return raw_openat(dirfd, path, flags, mode);
}

int next_open_2(NextSymbol &symbol, const char *path, int flags)
{
    if (auto fn = next<Open2Fn>(symbol))
        return fn(path, flags);
    return raw_openat(AT_FDCWD, path, flags, 0);
}

int next_ioctl(int fd, unsigned long request, void *arg)
{
    if (auto fn = next<IoctlFn>(g_ioctl))
        return fn(fd, request, arg);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

int next_close(int fd)
{
    if (auto fn = next<CloseFn>(g_close))
        return fn(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

/* ---- activation and the fd table -------------------------------------- */

/* Read on every call: a forked child or a test may set it at any time. */
const char *state_dir()
{
    const char *dir = getenv(kStateDirEnv);
    return dir && *dir ? dir : nullptr;
}

/* fd -> device index + 1, 0 for descriptors that are not ours. */
constexpr int kTrackedFds = 1 << 16;
std::atomic<unsigned char> g_fd_device[kTrackedFds];

bool track(int fd, int index)
{
    if (fd < 0 || fd >= kTrackedFds)
        return false;
    g_fd_device[fd].store(static_cast<unsigned char>(index + 1), std::memory_order_release);
    return true;
}

int tracked_device(int fd)
{
    if (fd < 0 || fd >= kTrackedFds)
        return -1;
    return g_fd_device[fd].load(std::memory_order_acquire) - 1;
}

/* Forgets fd, returning the device it stood for or -1. */
int untrack(int fd)
{
    if (tracked_device(fd) < 0)
        return -1;
    return g_fd_device[fd].exchange(0, std::memory_order_acq_rel) - 1;
}

/* ---- state files ------------------------------------------------------- */

void append_event(const char *dir, const char *line, size_t len)
{
    char path[state::kPathMax];
    if (len == 0 || !state::event_log_file(path, sizeof path, dir))
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line, len);
    (void)written;
    close(fd);
}

/* Reads exactly size bytes at offset 0; false on a short or failed read. */
bool read_whole(int fd, void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, static_cast<char *>(buf) + done, size - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int open_device_file(const char *dir, int index, const char *suffix, int flags)
{
    char path[state::kPathMax];
    if (!state::device_file(path, sizeof path, dir, index, suffix))
        return -1;
    return open(path, flags | O_CLOEXEC);
}

/* The device's behaviour; false when the device is absent. */
bool read_config(const char *dir, int index, DeviceConfig &config)
{
    const int fd = open_device_file(dir, index, state::kConfSuffix, O_RDONLY);
    if (fd < 0)
        return false;
    char text[state::kConfTextMax];
    ssize_t n;
    do
        n = read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    config = DeviceConfig{};
    config.present = true;
    state::parse_conf(text, config);
    return true;
}

bool read_record(const char *dir, int index, kelvora_device_info_t &record)
{
    const int fd = open_device_file(dir, index, state::kRecordSuffix, O_RDONLY);
    if (fd < 0)
        return false;
    flock(fd, LOCK_SH);
    const bool ok = read_whole(fd, &record, sizeof record);
    close(fd);
    return ok;
}

/* Read-modify-write under an exclusive lock, so concurrent changes from any
 * thread or process are never lost or torn. */
bool write_vf_count(const char *dir, int index, uint32_t count)
{
    const int fd = open_device_file(dir, index, state::kRecordSuffix, O_RDWR);
    if (fd < 0)
        return false;
    flock(fd, LOCK_EX);
    kelvora_device_info_t record;
    bool ok = read_whole(fd, &record, sizeof record);
    if (ok) {
        record.vfCount = count;
        ok = pwrite(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
    }
    close(fd);
    return ok;
}

void sleep_ms(unsigned ms)
{
    if (ms == 0)
        return; // a zero sleep still costs a timer slack and a reschedule
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* ---- the simulated driver ---------------------------------------------- */

/* Each returns 0 or the errno of a refused call. */

int open_stand_in(int index, int flags, int &fd)
{
    fd = next_openat(g_openat, AT_FDCWD, "/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
    if (fd < 0)
        return errno;
    if (track(fd, index))
        return 0;
    next_close(fd);
    fd = -1;
    return EMFILE;
}

int simulated_open(const char *dir, int index, int flags)
{
    const int saved_errno = errno;
    DeviceConfig config;
    int fd = -1, err;
    if (!read_config(dir, index, config))
        err = ENOENT;
    else if (config.open_errno != 0)
        err = config.open_errno;
    else
        err = open_stand_in(index, flags, fd);

    char line[state::kEventLineMax];
    append_event(
        dir, line,
        state::format_open_event(line, sizeof line, getpid(), device_path(index), flags, fd, err));
    errno = err != 0 ? err : saved_errno;
    return fd;
}

bool holds(const DeviceConfig &config, unsigned long request)
{
    return request == IOCTL_GET_DEVICE_INFO ? config.hold_get : config.hold_set;
}

/* Polled, not busy: a held request may wait for seconds while the test that
 * holds it needs the CPU. */
constexpr unsigned kHoldPollMs = 1;

/* Whether the test let this one held request go on (Host::release_held);
 * the marker is used up. */
bool released_alone(const char *dir, int index, int fd)
{
    char path[state::kPathMax];
    return state::release_marker_file(path, sizeof path, dir, index, getpid(), fd) &&
           unlink(path) == 0;
}

/* Logs the request as held and waits while `held` says so of the device's
 * behaviour, then returns the behaviour as it is by then. false when the
 * device is removed while the request waited. */
bool wait_while_held(const char *dir, int index, int fd, unsigned long request,
                     bool (*held)(const DeviceConfig &, unsigned long), DeviceConfig &config)
{
    char line[state::kEventLineMax];
    append_event(
        dir, line,
        state::format_held_event(line, sizeof line, getpid(), device_path(index), fd, request));
    do {
        sleep_ms(kHoldPollMs);
        if (!read_config(dir, index, config))
            return false;
    } while (held(config, request) && !released_alone(dir, index, fd));
    /* Released by the flags while a marker for it was being written: the
     * marker is used up all the same, or a later request on a descriptor of
     * that number would go on without waiting. */
    released_alone(dir, index, fd);
    return true;
}

/* With the device's behaviour read: when the device holds the request, waits
 * until the hold is released and updates `config` to the behaviour by then.
 * false when the device is removed while the request waited. */
bool wait_if_held(const char *dir, int index, int fd, unsigned long request, DeviceConfig &config)
{
    return !holds(config, request) || wait_while_held(dir, index, fd, request, holds, config);
}

/* The device's behaviour for a request, once any hold is released. false
 * when the device is absent, or removed while the request waited. */
bool config_for_request(const char *dir, int index, int fd, unsigned long request,
                        DeviceConfig &config)
{
    return read_config(dir, index, config) && wait_if_held(dir, index, fd, request, config);
}

/* hold_get_reply holds one request 8 at a time: the one that made this
 * marker; requests 8 that come meanwhile are answered as usual. */
constexpr const char *kReplyHeldSuffix = ".reply-held";

bool take_reply_hold(const char *dir, int index)
{
    const int fd = open_device_file(dir, index, kReplyHeldSuffix, O_CREAT | O_EXCL | O_WRONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void drop_reply_hold(const char *dir, int index)
{
    char path[state::kPathMax];
    if (state::device_file(path, sizeof path, dir, index, kReplyHeldSuffix))
        unlink(path);
}

/* The record as it is now, answered once the hold is released: a reply that
 * the driver gave late. `marked`: it holds the device's reply-held marker. */
int held_reply(const char *dir, int index, int fd, kelvora_device_info_t &record, bool marked)
{
    const bool ok = read_record(dir, index, record);
    DeviceConfig config;
    const bool present = wait_while_held(
        dir, index, fd, IOCTL_GET_DEVICE_INFO,
        [](const DeviceConfig &c, unsigned long) { return c.hold_get_reply || c.hold_get_replies; },
        config);
    if (marked)
        drop_reply_hold(dir, index);
    return ok && present ? 0 : ENODEV;
}

bool holds_steps(const DeviceConfig &config, unsigned long)
{
    return config.hold_get_steps;
}

/* A read the driver takes in three steps a test orders: it arrives (held),
 * the driver reads the record as it is by then, and the answer is held
 * again until released. */
int stepped_reply(const char *dir, int index, int fd, kelvora_device_info_t &record)
{
    DeviceConfig config;
    if (!wait_while_held(dir, index, fd, IOCTL_GET_DEVICE_INFO, holds_steps, config) ||
        !read_record(dir, index, record))
        return ENODEV;
    return wait_while_held(dir, index, fd, IOCTL_GET_DEVICE_INFO, holds_steps, config) ? 0 : ENODEV;
}

int get_device_info(const char *dir, int index, int fd, void *arg)
{
    auto *out = static_cast<kelvora_device_info_t *>(arg);
    DeviceConfig config;
    if (!read_config(dir, index, config))
        return ENODEV;
    if (config.hold_get_steps) {
        kelvora_device_info_t record;
        const int err = stepped_reply(dir, index, fd, record);
        if (err == 0)
            memcpy(out, &record, sizeof record);
        return err;
    }
    kelvora_device_info_t record;
    const bool marked =
        !config.hold_get_replies && config.hold_get_reply && take_reply_hold(dir, index);
    if (config.hold_get_replies || marked) {
        const int err = held_reply(dir, index, fd, record, marked);
        if (err == 0)
            memcpy(out, &record, sizeof record);
        return err;
    }
    if (!wait_if_held(dir, index, fd, IOCTL_GET_DEVICE_INFO, config))
        return ENODEV;
    if (config.refuse_get) {
        memset(out, kRefusedGetFill, sizeof *out);
        return EIO;
    }
    if (!read_record(dir, index, record))
        return ENODEV;
    memcpy(out, &record, sizeof record);
    return 0;
}

int set_gpu_conf(const char *dir, int index, int fd, const gpu_conf_t &conf)
{
    DeviceConfig config;
    if (!config_for_request(dir, index, fd, IOCTL_SET_GPU_CONF, config))
        return ENODEV;
    sleep_ms(config.set_delay_ms);
    if (config.refuse_set)
        return EINVAL;
    const int count = config.report_count >= 0 ? config.report_count : conf.num;
    return write_vf_count(dir, index, static_cast<uint32_t>(count)) ? 0 : ENODEV;
}

int simulated_ioctl(const char *dir, int index, int fd, unsigned long request, void *arg)
{
    const int saved_errno = errno;
    gpu_conf_t conf{};
    const void *logged = nullptr;
    size_t logged_size = 0;
    int err;
    if (request != IOCTL_GET_DEVICE_INFO && request != IOCTL_SET_GPU_CONF) {
        err = ENOTTY;
    } else if (!arg) {
        err = EFAULT;
    } else if (request == IOCTL_GET_DEVICE_INFO) {
        err = get_device_info(dir, index, fd, arg);
        logged = arg;
        logged_size = sizeof(kelvora_device_info_t);
    } else {
        memcpy(&conf, arg, sizeof conf);
        err = set_gpu_conf(dir, index, fd, conf);
        logged = &conf;
        logged_size = sizeof conf;
    }
    const int result = err != 0 ? -1 : 0;

    char line[state::kEventLineMax];
    append_event(dir, line,
                 state::format_ioctl_event(line, sizeof line, getpid(), device_path(index), fd,
                                           request, logged, logged_size, result, err));
    errno = err != 0 ? err : saved_errno;
    return result;
}

/* Common to every open entry point: ours, or the next one's result with any
 * stale table entry for the reused descriptor dropped. */
template <typename Forward> int open_entry(const char *path, int flags, Forward forward)
{
    const char *dir = state_dir();
    const int index = dir && path ? state::device_index(path) : -1;
    if (index >= 0)
        return simulated_open(dir, index, flags);
    const int fd = forward();
    if (fd >= 0)
        untrack(fd);
    return fd;
}

bool needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

/* ---- entry points ------------------------------------------------------ */

#define VMGFXSIM_MODE_ARG(flags, last)                                                             \
    mode_t mode = 0;                                                                               \
    if (needs_mode(flags)) {                                                                       \
        va_list ap;                                                                                \
        va_start(ap, last);                                                                        \
        mode = static_cast<mode_t>(va_arg(ap, int));                                               \
        va_end(ap);                                                                                \
    }

VMGFXSIM_EXPORT int open(const char *path, int flags, ...)
{
    VMGFXSIM_MODE_ARG(flags, flags)
    return open_entry(path, flags, [&] { return next_open(g_open, path, flags, mode); });
}

VMGFXSIM_EXPORT int open64(const char *path, int flags, ...)
{
    VMGFXSIM_MODE_ARG(flags, flags)
    return open_entry(path, flags, [&] { return next_open(g_open64, path, flags, mode); });
}

/* Only absolute paths can name a device file, so dirfd never matters to us. */
VMGFXSIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    VMGFXSIM_MODE_ARG(flags, flags)
    return open_entry(path, flags, [&] { return next_openat(g_openat, dirfd, path, flags, mode); });
}

VMGFXSIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    VMGFXSIM_MODE_ARG(flags, flags)
    return open_entry(path, flags,
                      [&] { return next_openat(g_openat64, dirfd, path, flags, mode); });
}

VMGFXSIM_EXPORT int __open_2(const char *path, int flags)
{
    return open_entry(path, flags, [&] { return next_open_2(g_open_2, path, flags); });
}

VMGFXSIM_EXPORT int __open64_2(const char *path, int flags)
{
    return open_entry(path, flags, [&] { return next_open_2(g_open64_2, path, flags); });
}

/* glibc's declaration, which carries noexcept in C++. */
VMGFXSIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const char *dir = state_dir();
    const int index = dir ? tracked_device(fd) : -1;
    if (index < 0)
        return next_ioctl(fd, request, arg);
    return simulated_ioctl(dir, index, fd, request, arg);
}

VMGFXSIM_EXPORT int close(int fd)
{
    const int index = untrack(fd);
    const int result = next_close(fd);
    const char *dir = index >= 0 ? state_dir() : nullptr;
    if (!dir)
        return result;
    const int saved_errno = errno;
    char line[state::kEventLineMax];
    append_event(dir, line,
                 state::format_close_event(line, sizeof line, getpid(), device_path(index), fd,
                                           result, result < 0 ? saved_errno : 0));
    errno = saved_errno;
    return result;
}
