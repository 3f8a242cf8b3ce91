/* The simulator seen through the real open/ioctl/close calls at the device
 * paths: this executable links libvmgfxsim.so, so it precedes libc. */
#include "vmgfx_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <link.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// The C library's checked forms of open, which fortified builds call in place of open. They are
// declared here so that the tests can call them by name.
extern "C" int __open_2(const char *path, int flags);
extern "C" int __open64_2(const char *path, int flags);

using namespace vmgfxsim;
using namespace std::chrono_literals;

namespace
{

// What a call returned together with its errno, compared as one value so that a wrong errno fails
// a test as surely as a wrong result.
struct Outcome {
    long result;
    int err;
};
bool operator==(Outcome a, Outcome b)
{
    return a.result == b.result && a.err == b.err;
}
bool operator!=(Outcome a, Outcome b)
{
    return !(a == b);
}
// Lets a failed EXPECT_EQ print both numbers instead of raw bytes.
std::ostream &operator<<(std::ostream &out, Outcome o)
{
    return out << "result " << o.result << ", errno " << o.err;
}
const Outcome kOk{0, 0};

/* Call as outcome_of(call(...)): errno is read after the call returned. */
Outcome outcome_of(long result)
{
    // A successful call may leave an old errno behind, so it counts as 0 here; otherwise no
    // success could be compared with kOk.
    return {result < 0 ? -1 : result, result < 0 ? errno : 0};
}

Outcome get_info(int fd, kelvora_device_info_t &info)
{
    return outcome_of(ioctl(fd, IOCTL_GET_DEVICE_INFO, &info));
}

Outcome set_vfs(int fd, int32_t num)
{
    // Only the first field varies. EventLogRecordsEachCallInOrder relies on the zeros when it
    // compares the logged argument byte by byte.
    gpu_conf_t conf{num, 0, 0, 0};
    return outcome_of(ioctl(fd, IOCTL_SET_GPU_CONF, &conf));
}

// Gives the raw memory of a value, so that whole records can be compared, the bytes after a
// string's NUL included, and set against the arg of a logged event.
template <typename T> std::vector<uint8_t> bytes_of(const T &value)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    return {p, p + sizeof value};
}

// By value: a reference to the packed field would be misaligned.
uint32_t vf_count(const kelvora_device_info_t &record)
{
    return record.vfCount;
}

// Takes the record by value and returns the changed copy, so the caller's original stays usable as
// the expected base.
kelvora_device_info_t with_vf_count(kelvora_device_info_t record, uint32_t count)
{
    record.vfCount = count;
    return record;
}

int open_device(int index)
{
    return ::open(device_path(index), O_RDWR);
}

/* Open, request 8, close: the provider's way of reading a record. */
kelvora_device_info_t read_record(int index)
{
    kelvora_device_info_t info{};
    const int fd = open_device(index);
    // An ASSERT_ would need a function returning void, so a failure is noted and the function goes
    // on; the caller then gets the zeroed record.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(get_info(fd, info), kOk);
    close(fd);
    return info;
}

// The pid is kept after the child has ended, so that tests can match it against the pid in logged
// events.
struct Child {
    pid_t pid;
    int status; /* exit code, -1 when it did not exit normally */
};

int exit_code(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by a signal gives -1, which cannot be confused with an exit code, as those
    // run from 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs body in a forked child (no exec); exit code 0 when it returned true. */
Child in_child(const std::function<bool()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        // An exception must not leave this block, or the child would unwind into its copy of the
        // test runner and carry on with the remaining tests.
        try {
            ok = body();
        } catch (...) {
        }
        // _exit skips exit handlers and the flushing of output buffers inherited from the parent,
        // which would otherwise be printed twice.
        _exit(ok ? 0 : 1);
    }
    return {pid, exit_code(pid)};
}

/* Waits until the event log shows a request held by the driver; false after
 * ten seconds, so that a hold which is never logged fails instead of hanging. */
std::optional<Event> wait_for_held(const Host &host)
{
    // The steady clock is not moved by changes of the system time, so the limit stays ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole log is read again on each round. A Held event left from an earlier case would
        // match at once, so a test that loops over cases resets the host first.
        for (const Event &e : host.events())
            if (e.kind == Event::Held)
                return e;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

/* The position of the first event of this kind and request, or -1. */
long position_of(const std::vector<Event> &events, Event::Kind kind, unsigned long request)
{
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == kind && events[i].request == request)
            return static_cast<long>(i);
    return -1;
}

// Gives each test a host of its own and makes it the active one for this process. Tests that need
// the simulator switched off call Host::deactivate themselves, and the second call in TearDown
// must then do no harm.
class Sim : public ::testing::Test
{
  protected:
    void SetUp() override { host.activate(); }
    void TearDown() override
    {
        // Switched off before the directory goes, so that no later call in this process is sent to
        // a state directory that has been removed.
        Host::deactivate();
        host.remove_all();
    }

    Host host = Host::temporary();
};

// Runs one open per case and checks it twice: by what the caller sees and by what the log says.
TEST_F(Sim, OpenFollowsTheDeviceConfiguration)
{
    const struct {
        const char *name;
        bool present;
        int open_errno;
        int expected_errno;
    } cases[] = {
        {"absent", false, 0, ENOENT},
        {"no permission", true, EACCES, EACCES},
        {"busy", true, EBUSY, EBUSY},
        {"present", true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log as well as the devices, so events.front() below is the open of this case
        // and not of an earlier one.
        host.reset();
        DeviceConfig config = present_device(make_record("01:00.0", 0));
        config.present = c.present;
        config.open_errno = c.open_errno;
        host.set(2, config);

        const int flags = O_RDWR | O_CLOEXEC;
        const Outcome opened = outcome_of(::open(device_path(2), flags));
        EXPECT_EQ(opened.err, c.expected_errno);
        EXPECT_EQ(opened.result >= 0, c.expected_errno == 0);
        if (opened.result >= 0) {
            const int fd = static_cast<int>(opened.result);
            // The descriptor handed out must honour O_CLOEXEC like a real one, or it would leak
            // into programs started later.
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(fd);
        }

        const std::vector<Event> events = host.events();
        ASSERT_FALSE(events.empty());
        const Event &open_event = events.front();
        EXPECT_EQ(open_event.kind, Event::Open);
        EXPECT_EQ(open_event.pid, getpid());
        EXPECT_EQ(open_event.path, device_path(2));
        EXPECT_EQ(open_event.flags, flags);
        // Holds for failures too: parse_event copies the result of an open into fd, so both are -1
        // then.
        EXPECT_EQ(open_event.fd, opened.result);
        EXPECT_EQ(open_event.err, c.expected_errno);
    }
}

// A program may reach open under several symbol names depending on how it was built. Each must
// give a descriptor that answers requests, since a missed name would go past the simulator to the
// real path.
TEST_F(Sim, EveryOpenEntryPointReachesTheDevice)
{
    const std::pair<const char *, std::function<int(const char *)>> entries[] = {
        {"open", [](const char *p) { return ::open(p, O_RDWR); }},
        {"open64", [](const char *p) { return ::open64(p, O_RDWR); }},
        {"openat", [](const char *p) { return ::openat(AT_FDCWD, p, O_RDWR); }},
        {"openat64", [](const char *p) { return ::openat64(AT_FDCWD, p, O_RDWR); }},
        {"__open_2", [](const char *p) { return ::__open_2(p, O_RDWR); }},
        {"__open64_2", [](const char *p) { return ::__open64_2(p, O_RDWR); }},
    };
    host.set(0, present_device(make_record("01:00.0", 3)));
    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.first);
        // The paths are absolute, so AT_FDCWD in the openat entries has no influence on which file
        // is meant.
        const int fd = entry.second(device_path(0));
        ASSERT_GE(fd, 0);
        kelvora_device_info_t info{};
        EXPECT_EQ(get_info(fd, info), kOk);
        EXPECT_EQ(vf_count(info), 3u);
        EXPECT_EQ(close(fd), 0);
    }
    EXPECT_TRUE(all_closed(host.events()));
}

// A refused request 8 still overwrites the caller's buffer, so code that uses the record without
// checking the result reads garbage and not its own old values.
TEST_F(Sim, GetAnswersTheRecordOrRefusesLeavingGarbage)
{
    const kelvora_device_info_t record = make_record("ABCDEFGH", 2); /* no NUL in pfBDF */
    kelvora_device_info_t garbage;
    // Filled byte by byte, because the comparison below covers the complete record and not just
    // its named fields.
    memset(&garbage, kRefusedGetFill, sizeof garbage);
    const struct {
        const char *name;
        bool refuse_get;
        Outcome expected;
        // A reference is enough, since record and garbage both outlive the table.
        const kelvora_device_info_t &returned;
    } cases[] = {
        {"answers", false, kOk, record},
        {"refuses", true, {-1, EIO}, garbage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceConfig config = present_device(record);
        config.refuse_get = c.refuse_get;
        host.set(5, config);

        const int fd = open_device(5);
        ASSERT_GE(fd, 0);
        // Zeroed first, so that any other byte found afterwards was put there by the call.
        kelvora_device_info_t info{};
        EXPECT_EQ(get_info(fd, info), c.expected);
        EXPECT_EQ(bytes_of(info), bytes_of(c.returned));
        close(fd);
        // The log is not reset between cases, so the last request belongs to this one. It is
        // copied because the vector it sits in is gone at the end of the statement.
        const Event request = requests(host.events(), 5).back();
        EXPECT_EQ(request.arg, bytes_of(info)) << "the log holds the bytes as returned";
        EXPECT_EQ(request.result, c.expected.result);
        EXPECT_EQ(request.err, c.expected.err);
    }
}

// With report_count at -1 the device takes the number asked for. Otherwise it takes its own: asked
// for 5 with report_count 2, it succeeds and then reports 2.
TEST_F(Sim, SetChangesTheVfCountUnlessRefused)
{
    const struct {
        const char *name;
        bool refuse_set;
        int report_count;
        int32_t num;
        Outcome expected;
        uint32_t vf_count_after;
    } cases[] = {
        {"takes the asked count", false, -1, 4, kOk, 4},
        {"reports a count of its own", false, 2, 5, kOk, 2},
        {"refuses", true, -1, 4, {-1, EINVAL}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const kelvora_device_info_t original = make_record("02:00.0", 1);
        DeviceConfig config = present_device(original);
        config.refuse_set = c.refuse_set;
        config.report_count = c.report_count;
        host.set(1, config);

        const int fd = open_device(1);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(set_vfs(fd, c.num), c.expected);
        close(fd);
        const auto expected_record = bytes_of(with_vf_count(original, c.vf_count_after));
        // Checked through the driver and then through the host, so the change must be stored and
        // not merely answered. The rest of the record has to stay as it was.
        EXPECT_EQ(bytes_of(read_record(1)), expected_record);
        EXPECT_EQ(bytes_of(host.get(1).record), expected_record);
    }
}

// The descriptor stays open while its device is removed, so each request must look at the device's
// present state and not at what held when it was opened.
TEST_F(Sim, OtherRequestsAndVanishedDevicesFail)
{
    host.set(0, present_device(make_record("01:00.0", 0)));
    const int fd = open_device(0);
    ASSERT_GE(fd, 0);
    kelvora_device_info_t info{};
    // The descriptor and device are good here, so the error comes from the request number alone.
    EXPECT_EQ(outcome_of(ioctl(fd, 10, &info)), (Outcome{-1, ENOTTY}));
    EXPECT_EQ(outcome_of(ioctl(fd, IOCTL_GET_DEVICE_INFO, nullptr)), (Outcome{-1, EFAULT}));
    host.remove(0);
    EXPECT_EQ(get_info(fd, info), (Outcome{-1, ENODEV}));
    EXPECT_EQ(set_vfs(fd, 1), (Outcome{-1, ENODEV}));
    // Closing must still succeed after the removal, and must be logged, or all_closed below would
    // fail.
    EXPECT_EQ(close(fd), 0);

    const std::vector<Event> events = host.events();
    const std::vector<Event> failed = requests(events, 0);
    // The four are request 10, the null argument, and the get and the set after the removal;
    // failed requests are logged like successful ones.
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_EQ(failed[0].request, 10u);
    EXPECT_EQ(failed[0].err, ENOTTY);
    EXPECT_TRUE(all_closed(events));
}

// Guards against a lock held during the delay. One thread sits in a 500 ms set on device 0 while
// this one reads device 0 and sets device 1, and both must finish before it does.
TEST_F(Sim, SlowSetHoldsUpNoOtherCall)
{
    constexpr auto kDelay = 500ms;
    DeviceConfig slow = present_device(make_record("03:00.0", 0));
    slow.set_delay_ms = static_cast<unsigned>(std::chrono::milliseconds(kDelay).count());
    host.set(0, slow);
    host.set(1, present_device(make_record("04:00.0", 0)));

    const int slow_fd = open_device(0);
    ASSERT_GE(slow_fd, 0);
    // Atomic because two threads use them. The plain slow_outcome and slow_took are read only
    // after join, which orders those accesses.
    std::atomic<bool> started{false}, finished{false};
    Outcome slow_outcome{};
    std::chrono::steady_clock::duration slow_took{};
    std::thread slow_caller([&] {
        started = true;
        const auto begin = std::chrono::steady_clock::now();
        slow_outcome = set_vfs(slow_fd, 2);
        slow_took = std::chrono::steady_clock::now() - begin;
        finished = true;
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(50ms); /* let it get into its delay */

    // Still 0: the new count must not show before the delay is over.
    EXPECT_EQ(vf_count(read_record(0)), 0u) << "request 8 on the same device";
    const int other_fd = open_device(1);
    EXPECT_EQ(set_vfs(other_fd, 3), kOk) << "request 9 on another device";
    close(other_fd);
    // Checked before the join, when the slow call should still have most of its 500 ms to go. Had
    // one of the calls above waited for it, finished would be true by now.
    EXPECT_FALSE(finished) << "a call waited for the slow request";

    slow_caller.join();
    close(slow_fd);
    EXPECT_EQ(slow_outcome, kOk);
    // Shows that the delay really took place; without it the checks above would prove nothing.
    EXPECT_GE(slow_took, kDelay);
    EXPECT_EQ(vf_count(read_record(0)), 2u);
    EXPECT_EQ(vf_count(read_record(1)), 3u);
}

TEST_F(Sim, EventLogRecordsEachCallInOrder)
{
    host.set(4, present_device(make_record("05:00.0", 1)));
    const int fd = open_device(4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(set_vfs(fd, 3), kOk);
    kelvora_device_info_t info{};
    ASSERT_EQ(get_info(fd, info), kOk);
    ASSERT_EQ(close(fd), 0);

    const std::vector<Event> events = host.events();
    ASSERT_EQ(events.size(), 4u);
    for (const Event &e : events) {
        EXPECT_EQ(e.pid, getpid());
        EXPECT_EQ(e.path, device_path(4));
        EXPECT_EQ(e.fd, fd);
        // An open returns the descriptor, while the set, the get and the close each return 0.
        EXPECT_EQ(e.result, e.kind == Event::Open ? fd : 0);
        EXPECT_EQ(e.err, 0);
    }
    EXPECT_EQ(events[0].kind, Event::Open);
    EXPECT_EQ(events[0].flags, O_RDWR);
    EXPECT_EQ(events[1].kind, Event::Ioctl);
    EXPECT_EQ(events[1].request, static_cast<unsigned long>(IOCTL_SET_GPU_CONF));
    // The argument is logged as the 16 raw bytes of the structure. The count 3 shows up as 3, 0,
    // 0, 0 because the lowest byte comes first on this platform.
    EXPECT_EQ(events[1].arg,
              std::vector<uint8_t>({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(events[2].kind, Event::Ioctl);
    EXPECT_EQ(events[2].request, static_cast<unsigned long>(IOCTL_GET_DEVICE_INFO));
    EXPECT_EQ(events[2].arg, bytes_of(info));
    EXPECT_EQ(events[3].kind, Event::Close);

    EXPECT_TRUE(opened(events, 4));
    // A neighbouring index must not match, so the answer depends on the device and not just on
    // there being an open event.
    EXPECT_FALSE(opened(events, 3));
    EXPECT_TRUE(all_closed(events));
    // One more open without its close must turn all_closed to false, and closing it must turn it
    // back.
    const int left_open = open_device(4);
    EXPECT_FALSE(all_closed(host.events()));
    close(left_open);
    EXPECT_TRUE(all_closed(host.events()));
}

TEST_F(Sim, OtherPathsAndDescriptorsPassThrough)
{
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
        host.set(i, present_device(make_record("01:00.0", 0)));
    // Near misses of the device paths: neighbouring numbers, a digit too few or too many, and
    // other spellings with slashes, a dot or no leading slash. Paths are compared as text, so even
    // those that name the same file must pass through.
    const char *paths[] = {"/dev/null",     "/dev/vmgfx31",  "/dev/vmgfx40",
                           "/dev/vmgfx3",   "/dev/vmgfx320", "/dev//vmgfx32",
                           "/dev/vmgfx32/", "dev/vmgfx32",   "/dev/./vmgfx33"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        // The direct system call gives the machine's own answer, so the test holds whether or not
        // such a file exists there.
        const Outcome raw = outcome_of(syscall(SYS_openat, AT_FDCWD, path, O_RDWR));
        const Outcome opened = outcome_of(::open(path, O_RDWR));
        EXPECT_EQ(opened.result >= 0, raw.result >= 0);
        EXPECT_EQ(opened.err, raw.err);
        if (opened.result < 0)
            continue;
        kelvora_device_info_t info{}, raw_info{};
        const int fd = static_cast<int>(opened.result), raw_fd = static_cast<int>(raw.result);
        // The request number means something to the simulator, but on a descriptor that is not its
        // own the answer must be the kernel's.
        EXPECT_EQ(get_info(fd, info),
                  outcome_of(syscall(SYS_ioctl, raw_fd, IOCTL_GET_DEVICE_INFO, &raw_info)));
        close(fd);
        close(raw_fd);
    }

    const std::string plain = host.dir() + "/plain";
    const int writer = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(writer, "hello", 5), 5);
    close(writer);
    const int reader = ::open(plain.c_str(), O_RDONLY);
    // FIONREAD writes the number of unread bytes through the third argument, so 5 shows that the
    // pointer was passed along intact.
    int pending = 0;
    EXPECT_EQ(ioctl(reader, FIONREAD, &pending), 0) << "argument handed on";
    EXPECT_EQ(pending, 5);
    close(reader);

    // Neither the passed-through opens nor their requests and closes may leave a line in the log.
    EXPECT_TRUE(host.events().empty());
}

// Opens a simulated descriptor first and then switches the simulator off, so that both new opens
// and requests on the old descriptor are seen going to the real calls.
TEST_F(Sim, InertWithoutStateDirectory)
{
    host.set(0, present_device(make_record("01:00.0", 0)));
    const int sim_fd = open_device(0);
    ASSERT_GE(sim_fd, 0);
    Host::deactivate();

    const Outcome raw = outcome_of(syscall(SYS_openat, AT_FDCWD, device_path(0), O_RDWR));
    const Outcome opened = outcome_of(open_device(0));
    EXPECT_EQ(opened.result >= 0, raw.result >= 0);
    EXPECT_EQ(opened.err, raw.err);
    // Either descriptor may be negative when the machine has no such device, hence the test before
    // closing.
    for (long fd : {raw.result, opened.result})
        if (fd >= 0)
            close(static_cast<int>(fd));

    kelvora_device_info_t info{};
    EXPECT_EQ(get_info(sim_fd, info),
              outcome_of(syscall(SYS_ioctl, sim_fd, IOCTL_GET_DEVICE_INFO, &info)))
        << "even a simulated descriptor goes to the real call";
    close(sim_fd);
    // The host can still be read while inactive. The request and the close made after deactivation
    // are missing from its log.
    EXPECT_EQ(host.events().size(), 1u) << "only the open made while active";
}

// A held request must decide its answer after the release, from the device as it is by then. Each
// case changes the device during the hold and expects the outcome of that change.
TEST_F(Sim, HeldSetWaitsForReleaseThenFollowsTheDeviceAsItIsThen)
{
    const struct {
        const char *name;
        // Runs while the request waits, and receives a copy of the configuration with hold_set
        // still on, so storing it again does not end the hold.
        std::function<void(Host &, DeviceConfig)> while_held;
        Outcome expected;
        std::optional<uint32_t> vf_count_after; /* nullopt: the device is gone */
    } cases[] = {
        {"unchanged",
         [](Host &, DeviceConfig) {
             EXPECT_EQ(vf_count(read_record(0)), 1u) << "request 8 goes on meanwhile";
         },
         kOk, 4},
        {"refusing by then",
         [](Host &h, DeviceConfig c) {
             c.refuse_set = true;
             h.set(0, c);
         },
         {-1, EINVAL},
         1},
        {"removed meanwhile",
         [](Host &h, DeviceConfig) { h.remove(0); },
         {-1, ENODEV},
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        DeviceConfig config = present_device(make_record("03:00.0", 1));
        config.hold_set = true;
        host.set(0, config);

        const int fd = open_device(0);
        ASSERT_GE(fd, 0);
        // Atomic, as it is read below while the other thread may still be running.
        std::atomic<bool> answered{false};
        Outcome outcome{};
        std::thread caller([&] {
            outcome = set_vfs(fd, 4);
            answered = true;
        });
        const std::optional<Event> held = wait_for_held(host);
        // Not an ASSERT_, because returning early would destroy a joinable thread, which ends the
        // whole process.
        EXPECT_TRUE(held.has_value());
        EXPECT_FALSE(answered) << "answered while held";
        c.while_held(host, config); /* a removal ends the wait by itself */
        host.release(0);
        // outcome may be read only after this, and fd must stay open until the held request has
        // finished with it.
        caller.join();
        close(fd);

        EXPECT_EQ(outcome, c.expected);
        // A request that comes back from its hold must not bring a removed device back by writing
        // its record.
        EXPECT_EQ(host.get(0).present, c.vf_count_after.has_value());
        if (c.vf_count_after) {
            EXPECT_EQ(vf_count(read_record(0)), *c.vf_count_after);
        }
        if (held) {
            EXPECT_EQ(held->pid, getpid());
            EXPECT_EQ(held->path, device_path(0));
            EXPECT_EQ(held->fd, fd);
            EXPECT_EQ(held->request, static_cast<unsigned long>(IOCTL_SET_GPU_CONF));
        }
        const std::vector<Event> events = host.events();
        // The held line is written when the wait starts and the ioctl line when the answer is
        // known, so one request leaves two lines in this order.
        EXPECT_LT(position_of(events, Event::Held, IOCTL_SET_GPU_CONF),
                  position_of(events, Event::Ioctl, IOCTL_SET_GPU_CONF));
    }
}

// The record must be read after the wait. The count is 1 when the get starts and becomes 5 during
// the hold, so an answer of 1 would mean a copy taken too early.
TEST_F(Sim, HeldGetAnswersTheRecordAsItIsAtRelease)
{
    DeviceConfig config = present_device(make_record("04:00.0", 1));
    config.hold_get = true;
    host.set(2, config);

    const int fd = open_device(2);
    ASSERT_GE(fd, 0);
    kelvora_device_info_t info{};
    Outcome outcome{};
    std::thread caller([&] { outcome = get_info(fd, info); });
    const std::optional<Event> held = wait_for_held(host);
    EXPECT_TRUE(held.has_value());
    // A second descriptor on the same device, which shows that the hold belongs to a kind of
    // request and does not block the device as a whole.
    const int other_fd = open_device(2);
    EXPECT_EQ(set_vfs(other_fd, 5), kOk) << "request 9 is not held by hold_get";
    close(other_fd);
    host.release(2);
    caller.join();
    close(fd);

    EXPECT_EQ(outcome, kOk);
    EXPECT_EQ(vf_count(info), 5u);
    if (held) {
        EXPECT_EQ(held->request, static_cast<unsigned long>(IOCTL_GET_DEVICE_INFO));
    }
    const DeviceConfig released = host.get(2);
    EXPECT_FALSE(released.hold_get);
    EXPECT_FALSE(released.hold_set);
    // The release rewrites the hold flags and must not put back the record from before the set,
    // which would return the count to 1.
    EXPECT_EQ(bytes_of(released.record), bytes_of(with_vf_count(config.record, 5)));
}

/* Two requests 8 held at once, each with the record as it came, answered
 * in the order the test releases them; request 9 goes on meanwhile. */
TEST_F(Sim, HeldRepliesAnswerTheRecordOfTheirArrivalOneByOne)
{
    DeviceConfig config = present_device(make_record("05:00.0", 1));
    config.hold_get_replies = true;
    host.set(1, config);

    kelvora_device_info_t first_info{}, second_info{};
    Outcome first{}, second{};
    std::atomic<bool> first_answered{false};
    const int first_fd = open_device(1);
    std::thread first_caller([&] {
        first = get_info(first_fd, first_info);
        first_answered = true;
    });
    const std::optional<Event> first_held = wait_for_held(host);
    ASSERT_TRUE(first_held.has_value());
    const int set_fd = open_device(1);
    EXPECT_EQ(set_vfs(set_fd, 6), kOk) << "request 9 is not held by hold_get_replies";
    close(set_fd);
    const int second_fd = open_device(1);
    std::thread second_caller([&] { second = get_info(second_fd, second_info); });
    std::optional<Event> second_held;
    while (!second_held) {
        for (const Event &e : host.events())
            if (e.kind == Event::Held && e.fd == second_fd)
                second_held = e;
        std::this_thread::sleep_for(1ms);
    }
    host.release_held(*second_held);
    second_caller.join();
    EXPECT_FALSE(first_answered) << "released with the other";
    host.release_held(*first_held);
    first_caller.join();
    close(first_fd);
    close(second_fd);

    EXPECT_EQ(first, kOk);
    EXPECT_EQ(second, kOk);
    EXPECT_EQ(vf_count(first_info), 1u);
    EXPECT_EQ(vf_count(second_info), 6u);
    EXPECT_TRUE(host.get(1).hold_get_replies) << "the device still holds the next one";
}

/* A stepped read: held as it arrives, the record read when that hold is
 * released (a change made while it waited is in it), held again before the
 * answer (a change made then is not). */
TEST_F(Sim, SteppedReadProducesTheRecordWhenTheFirstHoldIsReleased)
{
    DeviceConfig config = present_device(make_record("05:00.0", 1));
    config.hold_get_steps = true;
    host.set(1, config);

    kelvora_device_info_t info{};
    std::atomic<bool> answered{false};
    Outcome outcome{};
    const int fd = open_device(1);
    std::thread caller([&] {
        outcome = get_info(fd, info);
        answered = true;
    });
    auto held_lines = [&] {
        std::vector<Event> held;
        for (const Event &e : host.events())
            if (e.kind == Event::Held && e.fd == fd)
                held.push_back(e);
        return held;
    };
    auto await_held_lines = [&](size_t count) {
        while (held_lines().size() < count)
            std::this_thread::sleep_for(1ms);
        return held_lines().back();
    };
    const Event arrived = await_held_lines(1);
    const int set_fd = open_device(1);
    EXPECT_EQ(set_vfs(set_fd, 6), kOk) << "request 9 is not held by hold_get_steps";
    host.release_held(arrived);
    const Event produced = await_held_lines(2);
    EXPECT_EQ(set_vfs(set_fd, 7), kOk);
    close(set_fd);
    EXPECT_FALSE(answered) << "answered before the second hold was released";
    host.release_held(produced);
    caller.join();
    close(fd);

    EXPECT_EQ(outcome, kOk);
    EXPECT_EQ(vf_count(info), 6u);
    EXPECT_EQ(held_lines().size(), 2u);
    EXPECT_TRUE(host.get(1).hold_get_steps) << "the device still holds the next one";
}

// Two threads share each device and all threads share one log, so both a mixed record and
// interleaved log lines would show up here.
TEST_F(Sim, ConcurrentCallsKeepLogAndRecordsWhole)
{
    constexpr int kThreadsPerDevice = 2, kRounds = 30;
    const kelvora_device_info_t original = make_record("08:00.0", 0);
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
        host.set(i, present_device(original));

    std::atomic<int> failed_calls{0};
    std::vector<std::thread> threads;
    // The remainder hands out the indices in turn, so each device gets exactly two threads.
    for (int t = 0; t < KELVORA_DEVICE_COUNT * kThreadsPerDevice; ++t)
        threads.emplace_back([&failed_calls, index = t % KELVORA_DEVICE_COUNT] {
            for (int round = 0; round < kRounds; ++round) {
                const int fd = open_device(index);
                kelvora_device_info_t info;
                // The get may return the other thread's count, so only success is checked here;
                // the contents are checked from the log afterwards.
                if (fd < 0 || set_vfs(fd, round) != kOk || get_info(fd, info) != kOk ||
                    close(fd) != 0)
                    ++failed_calls;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed_calls, 0);

    const std::vector<Event> events = host.events(); /* throws on a torn line */
    // A round makes four calls, open, set, get and close, so each device accounts for 4 * 2 * 30 =
    // 240 lines. A lost line makes the sum too small.
    EXPECT_EQ(events.size(), size_t{4} * KELVORA_DEVICE_COUNT * kThreadsPerDevice * kRounds);
    EXPECT_TRUE(all_closed(events));
    for (const Event &e : events) {
        if (e.kind != Event::Ioctl || e.request != IOCTL_GET_DEVICE_INFO)
            continue;
        kelvora_device_info_t returned;
        ASSERT_EQ(e.arg.size(), sizeof returned);
        memcpy(&returned, e.arg.data(), sizeof returned);
        // Any count from 0 to 29 may have been the latest. A larger one was never set by a thread.
        ASSERT_LT(vf_count(returned), static_cast<uint32_t>(kRounds));
        // Puts the returned count into the original record and compares all bytes, so damage to
        // any other field is found as well.
        ASSERT_EQ(e.arg, bytes_of(with_vf_count(original, returned.vfCount)));
    }
}

// The record lives outside the process that changes it: the child sets it and exits, and the
// parent then reads the new count with a descriptor of its own.
TEST_F(Sim, ChildProcessChangeIsSeenByTheParent)
{
    host.set(1, present_device(make_record("06:00.0", 0)));
    const Child child = in_child([] {
        const int fd = open_device(1);
        const bool accepted = fd >= 0 && set_vfs(fd, 6) == kOk;
        close(fd);
        return accepted;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(vf_count(read_record(1)), 6u);
    const std::vector<Event> changes = requests(host.events(), 1);
    ASSERT_FALSE(changes.empty());
    // The parent's read above has been logged too, but after the child's set, so the child's
    // request comes first.
    EXPECT_EQ(changes.front().pid, child.pid);
    EXPECT_EQ(changes.front().request, static_cast<unsigned long>(IOCTL_SET_GPU_CONF));
}

TEST_F(Sim, ForkedChildActivatesItWithoutExec)
{
    host.set(0, present_device(make_record("01:00.0", 4)));
    // Switched off before the fork, so the child starts inactive and its own call to activate is
    // what makes the difference.
    Host::deactivate();
    const Child child = in_child([this] {
        host.activate();
        const int fd = open_device(0);
        kelvora_device_info_t info{};
        const bool answered = fd >= 0 && get_info(fd, info) == kOk && info.vfCount == 4;
        close(fd);
        return answered;
    });
    EXPECT_EQ(child.status, 0);

    const std::vector<Event> events = host.events();
    // The open, the request and the close of the child. The parent made no device call, so each
    // line must carry the child's pid.
    EXPECT_EQ(events.size(), 3u);
    for (const Event &e : events)
        EXPECT_EQ(e.pid, child.pid);
    EXPECT_TRUE(all_closed(events));
}

// A descriptor opened before the fork must be known as simulated in the child too. The child
// closes its copy, which must not make the parent's copy stop answering.
TEST_F(Sim, ForkedChildSharesOpenDescriptors)
{
    host.set(2, present_device(make_record("01:00.0", 0)));
    const int fd = open_device(2);
    ASSERT_GE(fd, 0);
    const Child child = in_child([fd] { return set_vfs(fd, 5) == kOk && close(fd) == 0; });
    EXPECT_EQ(child.status, 0);
    kelvora_device_info_t info{};
    EXPECT_EQ(get_info(fd, info), kOk);
    EXPECT_EQ(vf_count(info), 5u);
    close(fd);

    const std::vector<Event> changes = requests(host.events(), 2);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].pid, child.pid);
    // Both processes use the same descriptor number, so the pid is what tells their lines apart.
    EXPECT_EQ(changes[0].fd, fd);
}

/* The sanitizer runtimes this process runs with must come first in a preload list. */
std::string preload_list()
{
    std::string list;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            // Without a slash rfind gives npos, and adding 1 wraps it to 0, which keeps the whole
            // name.
            const std::string base = name.substr(name.rfind('/') + 1);
            // Searching backwards from position 0 is a test for a prefix. A name such as
            // libasan.so.8 passes both tests.
            if (base.rfind("lib", 0) == 0 && base.find("san.so") != std::string::npos)
                *static_cast<std::string *>(data) += name + ":";
            // Zero tells dl_iterate_phdr to go on to the next library.
            return 0;
        },
        &list);
    // Each runtime was added with a trailing colon, so the library follows directly and the list
    // is well formed even when no runtime was found.
    return list + VMGFXSIM_LIBRARY;
}

struct ProbeRun {
    Child child;
    std::string output;
};

// Starts the probe as a new program and collects its output. Its environment is built from
// nothing, so a preload setting of the test process itself cannot reach the run that is meant to
// go without.
ProbeRun run_probe(const Host &host, int index, bool preload)
{
    int out[2];
    if (pipe(out) != 0)
        return {{-1, -1}, ""};
    // Both strings are built before the fork, so the child needs no memory allocation between fork
    // and execve.
    const std::string dir_var = std::string(kStateDirEnv) + "=" + host.dir();
    const std::string preload_var = "LD_PRELOAD=" + preload_list();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        // The copy on standard output remains, and closing it when the probe exits is what ends
        // the reading in the parent.
        close(out[1]);
        const char *argv[] = {VMGFXSIM_PROBE, device_path(index), nullptr};
        // The first null pointer ends the list, so without preload the probe gets only the state
        // directory.
        const char *envp[] = {dir_var.c_str(), preload ? preload_var.c_str() : nullptr, nullptr};
        execve(argv[0], const_cast<char **>(argv), const_cast<char **>(envp));
        // Reached only when execve failed. 127 differs from the codes the probe uses itself.
        _exit(127);
    }
    // The parent must give up its own write end, or read would wait for ever for an end of file.
    close(out[1]);
    std::string output;
    char buf[256];
    // The output is drained before waiting for the child, since a child blocked on a full pipe
    // would never exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    return {{pid, exit_code(pid)}, output};
}

// Runs the probe with and without the library. The second run shows that the first answer came
// from the simulator and not from the machine.
TEST_F(Sim, PreloadedIntoAnotherProgram)
{
    host.set(3, present_device(make_record("07:00.0", 2)));
    const ProbeRun with = run_probe(host, 3, true);
    EXPECT_EQ(with.child.status, 0) << with.output;
    EXPECT_EQ(with.output, "07:00.0 2\n");
    const std::vector<Event> events = host.events();
    ASSERT_EQ(events.size(), 3u);
    for (const Event &e : events)
        EXPECT_EQ(e.pid, with.child.pid);
    EXPECT_TRUE(all_closed(events));

    if (access(device_path(3), F_OK) == 0)
        return; /* a real device: nothing to tell apart */
    const ProbeRun without = run_probe(host, 3, false);
    EXPECT_EQ(without.child.status, 2) << "the probe alone sees no device";
    // Still the three lines of the first run: naming the state directory in the environment is not
    // enough without the library.
    EXPECT_EQ(host.events().size(), 3u);
}

// Uses the host alone, with no device call and without activating it, so storing and reading back
// is tested apart from the simulated driver.
TEST(HostTest, StoresWhatItIsGiven)
{
    Host host = Host::temporary();
    DeviceConfig config = present_device(make_record("0000:81:00.0", 2));
    config.open_errno = EBUSY;
    config.refuse_get = true;
    config.refuse_set = true;
    config.report_count = 7;
    config.set_delay_ms = 250;
    config.hold_get = true;
    config.hold_set = true;
    EXPECT_EQ(std::string(config.record.pfBDF, KELVORA_BDF_SIZE), "0000:81:")
        << "strncpy semantics: 8 characters, no NUL";
    EXPECT_STREQ(make_record("01:00.0", 0).pfBDF, "01:00.0");

    host.set(6, config);
    EXPECT_TRUE(host.get(6) == config);
    host.remove(6);
    EXPECT_FALSE(host.get(6).present);

    // Stored again because the device was just removed; otherwise the reset would have nothing to
    // clear.
    host.set(6, config);
    host.reset();
    for (int i = 0; i < KELVORA_DEVICE_COUNT; ++i)
        EXPECT_FALSE(host.get(i).present);
    EXPECT_TRUE(host.events().empty());
    // The count is one past the last valid index, so this is the smallest index that must be
    // rejected.
    EXPECT_THROW(host.set(KELVORA_DEVICE_COUNT, config), std::out_of_range);
    host.remove_all();
}

TEST(HostTest, ConfigsDifferingInOneFieldAreUnequal)
{
    const std::pair<const char *, std::function<void(DeviceConfig &)>> changes[] = {
        {"present", [](DeviceConfig &c) { c.present = false; }},
        {"open_errno", [](DeviceConfig &c) { c.open_errno = EIO; }},
        {"refuse_get", [](DeviceConfig &c) { c.refuse_get = true; }},
        {"refuse_set", [](DeviceConfig &c) { c.refuse_set = true; }},
        {"report_count", [](DeviceConfig &c) { c.report_count = 3; }},
        {"set_delay_ms", [](DeviceConfig &c) { c.set_delay_ms = 1; }},
        {"hold_get", [](DeviceConfig &c) { c.hold_get = true; }},
        {"hold_set", [](DeviceConfig &c) { c.hold_set = true; }},
        {"hold_get_replies", [](DeviceConfig &c) { c.hold_get_replies = true; }},
        {"record", [](DeviceConfig &c) { c.record.vfCount = 9; }},
    };
    const DeviceConfig base = present_device(make_record("01:00.0", 0));
    for (const auto &change : changes) {
        DeviceConfig changed = base;
        change.second(changed);
        EXPECT_NE(changed, base) << change.first;
    }
}

TEST(HostTest, ReleaseClearsOnlyTheHolds)
{
    Host host = Host::temporary();
    DeviceConfig config = present_device(make_record("01:00.0", 2));
    // Set along with the holds to show that a release leaves the other behaviour alone.
    config.refuse_set = true;
    config.hold_get = true;
    config.hold_set = true;
    host.set(1, config);
    host.release(1);
    DeviceConfig expected = config;
    expected.hold_get = false;
    expected.hold_set = false;
    EXPECT_EQ(host.get(1), expected);

    host.release(3);
    EXPECT_FALSE(host.get(3).present) << "releasing an absent device adds none";
    host.remove_all();
}

// Six writers store different configurations for the same device and each reads back at once. It
// may see another writer's configuration, but never one with the flags of one and the record of
// another.
TEST(HostTest, ConcurrentSetsEachLandWhole)
{
    constexpr int kThreads = 6, kRounds = 40;
    /* Each writer's config differs in both files, so a mixed pair shows. */
    auto config_of = [](int writer) {
        // Writer 3 gets the name 03:00.0, a count of 3 and a report_count of 3, so every part
        // tells which writer it came from.
        DeviceConfig c = present_device(
            make_record("0" + std::to_string(writer) + ":00.0", static_cast<uint32_t>(writer)));
        c.report_count = writer;
        return c;
    };
    // Accepts the configuration of any writer, since another thread may have stored its own
    // between the set and the get.
    auto is_written = [&](const DeviceConfig &c) {
        for (int writer = 0; writer < kThreads; ++writer)
            if (c == config_of(writer))
                return true;
        return false;
    };
    Host host = Host::temporary();
    host.set(0, config_of(0));
    std::atomic<bool> go{false};
    std::atomic<int> failures{0}, torn_reads{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kThreads; ++writer)
        threads.emplace_back([&, writer] {
            // Holds the threads back until all have been started, so that their writes really
            // overlap.
            while (!go)
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // An exception that leaves a thread's function ends the process, so it is turned
                // into a test failure here.
                try {
                    host.set(0, config_of(writer));
                    if (!is_written(host.get(0)))
                        ++torn_reads;
                } catch (const std::exception &e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            }
        });
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn_reads, 0);
    EXPECT_TRUE(is_written(host.get(0)));
    host.remove_all();
}

// A strict read gives up at a bad line. Passing a vector makes the read go on, return the good
// events and name the bad lines.
TEST(HostTest, MalformedLogLinesThrowOrAreSkippedAndNumbered)
{
    Host host = Host::temporary();
    {
        std::ofstream log(host.dir() + "/events.log");
        log << "close pid=7 path=/dev/vmgfx32 fd=3 result=0 errno=0\n"
            << "garbage\n"
            << "held pid=7 path=/dev/vmgfx32 fd=3 request=9\n"
            << "ioctl pid=7 fd=notanumber\n"
            << "\n";
    }
    // The first line is valid, so this also shows that one good event does not keep the strict
    // read from throwing.
    EXPECT_THROW(host.events(), std::runtime_error);

    std::vector<size_t> malformed;
    const std::vector<Event> events = host.events(&malformed);
    EXPECT_EQ(malformed, (std::vector<size_t>{2, 4, 5}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event::Close);
    EXPECT_EQ(events[1].kind, Event::Held);
    EXPECT_EQ(events[1].pid, 7);
    EXPECT_EQ(events[1].fd, 3);
    EXPECT_EQ(events[1].request, 9u);
    host.remove_all();
}

// A reader can catch a request's line half appended: that tail is not read
// as an event yet, and the next read has it whole.
TEST(HostTest, ALineStillBeingAppendedIsLeftForTheNextRead)
{
    Host host = Host::temporary();
    const std::string log = host.dir() + "/events.log";
    const std::string whole = "close pid=7 path=/dev/vmgfx32 fd=3 result=0 errno=0\n";
    const std::string held = "held pid=7 path=/dev/vmgfx32 fd=3 request=9\n";
    // The cuts run from nothing written to all but the newline. In the last case the text is
    // complete, yet it must not count as an event until its newline has arrived.
    const size_t cuts[] = {0, 1, 20, held.size() - 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        // Opening without a mode empties the file, so each cut starts afresh. The stream is a
        // temporary that is flushed and closed at the end of the statement, before the log is
        // read.
        std::ofstream(log) << whole << held.substr(0, cut);
        EXPECT_EQ(host.events().size(), 1u);
        // Appending completes the same line, which must then be read as one event and not as a
        // malformed rest.
        std::ofstream(log, std::ios::app) << held.substr(cut);
        EXPECT_EQ(host.events().size(), 2u);
    }
    // With no complete line before it, a tail gives an empty list and does not throw.
    std::ofstream(log) << held.substr(0, 20);
    EXPECT_TRUE(host.events().empty());
    host.remove_all();
}

} // namespace
