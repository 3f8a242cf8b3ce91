// The debugger wait: with WAIT_PROC in the environment every enumeration
// waits until a debugger writes 0 into the module's waitDebug flag.
#include "provider_fixture.h"

#include "module_symbol.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

extern char **environ;

namespace
{

// A child process with its standard output and error on pipes.
class Child
{
  public:
    // Extra variables are placed ahead of the inherited ones, so a lookup that takes the first
    // match finds the test's value.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env)
    {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> env = extra_env;
        for (char **e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        // These arrays only point into argv and env, so both vectors must stay alive and unchanged
        // until posix_spawn returns.
        std::vector<char *> args = pointers(argv), envp = pointers(env);
        EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its write ends. While it held them, reads would never see end
        // of file and finish() would hang.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    // A child stuck in the debugger wait would not exit by itself, so it is killed and reaped.
    // finish() sets pid_ to -1, which keeps this from signalling a process id that has already
    // been reaped.
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    pid_t pid() const { return pid_; }

    // Reads standard error until it holds `text`; false after the timeout.
    bool await_stderr(const std::string &text, std::chrono::seconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (stderr_.find(text) == std::string::npos) {
            // Reading in slices of 200 ms lets the deadline be checked even when the child prints
            // nothing. Text read so far is kept, so a match may span several reads.
            if (std::chrono::steady_clock::now() > deadline || !read_some(err_, &stderr_, 200))
                return false;
        }
        return true;
    }

    // Waits for the exit and collects the rest of both outputs.
    int finish()
    {
        // Output is read to its end before waitpid, because a child blocked on a full pipe would
        // never exit.
        while (read_some(out_, &stdout_, -1)) {
        }
        while (read_some(err_, &stderr_, -1)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal has no exit status and yields -1, which a test cannot mistake
        // for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string &out() const { return stdout_; }
    const std::string &err() const { return stderr_; }

  private:
    // The null entry at the end is what posix_spawn needs to find the end of the array. The
    // const_cast only satisfies its parameter type.
    static std::vector<char *> pointers(const std::vector<std::string> &strings)
    {
        std::vector<char *> result;
        for (const std::string &s : strings)
            result.push_back(const_cast<char *>(s.c_str()));
        result.push_back(nullptr);
        return result;
    }

    // Returns false when there is nothing more to expect: end of file or an error. With a timeout
    // of zero or more, silence returns true so that the caller can try again. With -1, poll has no
    // time limit, so a result of 0 or less means it failed.
    static bool read_some(int fd, std::string *into, int timeout_ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return timeout_ms >= 0; // a quiet pipe is not the end
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        into->append(buffer, static_cast<size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string stdout_, stderr_;
};

// The test process spawned the child, so its own id is the expected ppid.
std::string waiting_line(pid_t pid)
{
    return "Waiting for vmkgdbd attach:pid=" + std::to_string(pid) +
           ", ppid=" + std::to_string(getpid()) + "\n";
}

// What a developer types: attach, clear the flag by name, detach.
int release_with_debugger(pid_t pid)
{
    // Batch mode makes gdb quit after the commands, and -nx keeps a developer's init files from
    // influencing the test.
    std::string command = "gdb -q -batch -nx -p " + std::to_string(pid) +
                          " -ex 'set var waitDebug = 0' -ex detach >/dev/null 2>&1";
    return system(command.c_str());
}

} // namespace

// The parameter is the value given to WAIT_PROC.
class DebuggerWait : public ProviderTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(DebuggerWait, AnEnumerationWaitsUntilADebuggerClearsTheFlag)
{
    add_gpu(0, "01:00.0", 3);
    Child tool({KELVORA_CLI_PATH, "--module", kModulePath, "ei"},
               {std::string("WAIT_PROC=") + GetParam(), "VMGFX_SIM_DIR=" + host_.dir()});
    const std::string line = waiting_line(tool.pid());
    // Two copies in a row show that the line is repeated while the wait lasts, so the debugger
    // attaches to a process that is already waiting.
    ASSERT_TRUE(tool.await_stderr(line + line, std::chrono::seconds(20))) << tool.err();
    EXPECT_TRUE(tool.out().find("01:00.0") == std::string::npos); // still waiting

    ASSERT_EQ(release_with_debugger(tool.pid()), 0);
    EXPECT_EQ(tool.finish(), 0) << tool.err();
    EXPECT_NE(tool.out().find("vfnum"), std::string::npos) << tool.out();
    EXPECT_NE(tool.out().find("01:00.0"), std::string::npos) << tool.out();
}

INSTANTIATE_TEST_SUITE_P(AnyValue, DebuggerWait, ::testing::Values("1", ""),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // An empty value must start the wait just as "1" does. It needs a
                             // name of its own because a test suffix cannot be empty.
                             return *info.param ? std::string("Set") : std::string("Empty");
                         });

TEST_F(ProviderTest, AWaitingEnumerationHoldsNothingGetInstanceNeeds)
{
    add_gpu(0, "01:00.0", 3);
    load();
    // Looked up after load(), since the flag lives inside the loaded module.
    auto *flag = static_cast<volatile int *>(module_symbol_address(kModulePath, "waitDebug"));
    ASSERT_NE(flag, nullptr);

    setenv("WAIT_PROC", "", 1);
    FdCapture err(STDERR_FILENO);
    std::atomic<bool> entered{false};
    auto waiting = std::async(std::launch::async, [&] {
        entered = true;
        return broker_.enumerateInstances(class_path());
    });
    // `entered` only says that the thread has started. The flag turning non-zero shows that the
    // enumeration has begun its wait, and only then does the retrieval below prove anything.
    while (!entered || __atomic_load_n(flag, __ATOMIC_SEQ_CST) == 0)
        std::this_thread::yield();

    testbroker::Outcome got = broker_.getInstance(gpu_path("01:00.0"));
    EXPECT_EQ(got.rc, CMPI_RC_OK);
    // The enumeration must still be waiting, otherwise the retrieval might simply have run after
    // it.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    __atomic_store_n(flag, 0, __ATOMIC_SEQ_CST);
    testbroker::Outcome released = waiting.get();
    unsetenv("WAIT_PROC");
    EXPECT_EQ(released.rc, CMPI_RC_OK);
    EXPECT_EQ(released.instances.size(), 1u);
    // Here the provider runs inside the test process, so the ids are the test's own and its
    // parent's, unlike in waiting_line.
    EXPECT_EQ(err.text(), "Waiting for vmkgdbd attach:pid=" + std::to_string(getpid()) +
                              ", ppid=" + std::to_string(getppid()) + "\n");
}

// What a debugger does to the flag, in-process.
class DebuggerFlag : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, "01:00.0", 3);
        load();
        flag_ = static_cast<volatile int *>(module_symbol_address(kModulePath, "waitDebug"));
        // A fatal failure here keeps the test body from running with a null flag.
        ASSERT_NE(flag_, nullptr);
    }

    void TearDown() override
    {
        // The order matters after a failed assertion: first no new wait can begin, then the
        // current ones are released, and only when they have returned is the base fixture taken
        // down.
        unsetenv("WAIT_PROC");
        release();
        for (std::future<testbroker::Outcome> &waiting : waiting_)
            if (waiting.valid())
                waiting.wait();
        ProviderTest::TearDown();
    }

    // Starts an enumeration on its own thread. The future stays owned by the fixture, so TearDown
    // can wait for it even when a test stops early.
    std::future<testbroker::Outcome> &enumerate()
    {
        waiting_.push_back(std::async(std::launch::async,
                                      [this] { return broker_.enumerateInstances(class_path()); }));
        return waiting_.back();
    }

    // The module's threads use the same flag, hence atomic access here. release() does what the
    // gdb command does in release_with_debugger.
    bool flag_set() const { return __atomic_load_n(flag_, __ATOMIC_SEQ_CST) != 0; }
    void set_flag() { __atomic_store_n(flag_, 1, __ATOMIC_SEQ_CST); }
    void release() { __atomic_store_n(flag_, 0, __ATOMIC_SEQ_CST); }

    void await_flag() const
    {
        while (!flag_set())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // With 0 seconds this asks whether the call has returned already, without waiting.
    static bool returns_within(std::future<testbroker::Outcome> &waiting, int seconds)
    {
        return waiting.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

    volatile int *flag_ = nullptr;
    std::deque<std::future<testbroker::Outcome>> waiting_; // references stay valid
    FdCapture err_{STDERR_FILENO};
};

// The one that comes just after the release starts a wait of its own, as a
// polling client's next enumeration would, before the two have looked again.
TEST_F(DebuggerFlag, OneReleaseReleasesEveryEnumerationWaitingThen)
{
    setenv("WAIT_PROC", "1", 1);
    std::future<testbroker::Outcome> &first = enumerate();
    await_flag();
    std::future<testbroker::Outcome> &second = enumerate();
    // The first enumeration has already raised the flag, so nothing visible marks the moment the
    // second one joins. A pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // joins the wait

    release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::future<testbroker::Outcome> &next = enumerate();
    // The flag is up again, now on behalf of `next`. The first two must return all the same, so
    // their release cannot depend on the flag still being 0 when they look at it.
    await_flag();
    ASSERT_TRUE(returns_within(first, 5)) << "the release was undone";
    ASSERT_TRUE(returns_within(second, 5)) << "the release was undone";
    EXPECT_EQ(first.get().instances.size(), 1u);
    EXPECT_EQ(second.get().instances.size(), 1u);
    // The earlier release must not count for a wait that began after it. This one needs a release
    // of its own.
    EXPECT_FALSE(returns_within(next, 0));

    release();
    ASSERT_TRUE(returns_within(next, 5));
    EXPECT_EQ(next.get().rc, CMPI_RC_OK);
}

// The flag is raised by hand and WAIT_PROC is not set. The enumeration must neither wait on the
// flag nor clear it.
TEST_F(DebuggerFlag, AnEnumerationWithoutWaitProcLeavesTheFlagAlone)
{
    set_flag();
    std::future<testbroker::Outcome> &plain = enumerate();
    ASSERT_TRUE(returns_within(plain, 5));
    EXPECT_EQ(plain.get().rc, CMPI_RC_OK);
    EXPECT_TRUE(flag_set());
}
