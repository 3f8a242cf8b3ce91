// Opt-in rediscovery: with KELVORA_REFRESH_SECONDS set, requests report what
// the driver says now, without waiting for one another or tearing the list.
#include "provider_fixture.h"

#include <syslog.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

namespace
{

// Runs the provider module against the simulated GPU host and checks how the refresh setting
// shapes what requests report. A test puts GPUs on the host, loads the module with a setting,
// changes the host behind the module's back, then compares what an enumeration lists with what the
// driver says. Concurrency tests hold one thread's request in the driver, wait until the event log
// shows it held, act from another thread, and only then release it and collect its future.
// Collecting before the release would block for good.
const char *const kRefreshEnv = "KELVORA_REFRESH_SECONDS";

} // namespace

class Rediscovery : public ProviderTest
{
  protected:
    // The environment belongs to the whole process, so a setting left behind would reach the next
    // test's load.
    void TearDown() override
    {
        unsetenv(kRefreshEnv);
        ProviderTest::TearDown();
    }

    // Sets the variable before the load, where a malformed value is reported. The log and the
    // driver's events are cleared afterwards, so that later checks see only what requests caused
    // and not the discovery of the load itself.
    void load_with(const char *seconds)
    {
        setenv(kRefreshEnv, seconds, 1);
        load();
        clear_logged_lines();
        host_.clear_events();
    }

    // Reduces an enumeration to address and VF count. Both properties are dereferenced unchecked,
    // so each instance must carry pf_bdf and vfnum. The return code is not looked at; a failure
    // shows only through the list.
    std::vector<ListedGpu> enumerated()
    {
        FdCapture err(STDERR_FILENO);
        std::vector<ListedGpu> listed;
        for (const testbroker::Instance &inst : broker_.enumerateInstances(class_path()).instances)
            listed.push_back(
                {inst.find("pf_bdf")->text, static_cast<CMPIUint32>(inst.find("vfnum")->uint)});
        return listed;
    }

    // Changes only what the simulated driver reports. The module is not told, so a new count can
    // reach a request only through another read of the device.
    void set_count(int index, uint32_t vf_count)
    {
        DeviceConfig device = host_.get(index);
        device.record.vfCount = vf_count;
        host_.set(index, device);
    }
};

// A limit of zero makes each request that follows rediscover: a changed count, a new GPU and a
// removed one all show in the next answer.
TEST_F(Rediscovery, EveryRequestSeesTheDriverNowWithZeroSeconds)
{
    add_gpu(0, "01:00.0", 1);
    add_gpu(2, "03:00.0", 1);
    load_with("0");

    set_count(0, 6); // changed by another tool
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 6}, {"03:00.0", 1}}));

    add_gpu(1, "02:00.0", 2);
    host_.remove(2);
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 6}, {"02:00.0", 2}}));
    FdCapture err(STDERR_FILENO);
    // A lookup by key follows the new list too: the GPU that left is not found, the one that
    // arrived is.
    EXPECT_EQ(broker_.getInstance(gpu_path("03:00.0")).rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(broker_.getInstance(gpu_path("02:00.0")).rc, CMPI_RC_OK);
}

// An hour, so that a slow machine cannot make the discovery stale meanwhile.
TEST_F(Rediscovery, ARecentDiscoveryIsServedAsItIs)
{
    add_gpu(0, "01:00.0", 1);
    load_with("3600");
    set_count(0, 6);
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 1}}));
    // The old count alone would not prove that the driver was left alone; the empty event log
    // does.
    EXPECT_TRUE(driver_events().empty());
}

// The wait of 1100 ms exceeds the one-second setting, so the load's discovery has expired and the
// enumeration must read the count 6.
TEST_F(Rediscovery, ADiscoveryOlderThanTheSettingIsRenewed)
{
    add_gpu(0, "01:00.0", 1);
    load_with("1");
    set_count(0, 6);
    // Waits for the clock: the setting is in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 6}}));
}

// Device files are probed in index order. Index 0 answers, the absent index 1 is passed over, and
// index 2 refuses, which ends the probe. GPU 3 is therefore missing from the list although it
// would have answered.
TEST_F(Rediscovery, ADriverErrorStopsTheProbeAsAtLoad)
{
    add_gpu(0, "01:00.0", 1);
    add_gpu(2, "03:00.0", 1);
    add_gpu(3, "04:00.0", 1);
    load_with("0");
    change_gpu(2, [](DeviceConfig &d) { d.refuse_get = true; });
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 1}}));
    EXPECT_EQ(logged_lines(), (std::vector<LoggedLine>{{LOG_ERR, "Retrieve device_info error!"},
                                                       {LOG_ERR, "enum device failed"}}));
    // Index 3 was opened during the load, but load_with cleared those events, so an open found
    // here could come only from the rediscovery.
    EXPECT_FALSE(vmgfxsim::opened(driver_events(), 3));
}

// A read of vmgfx33 that ends while the rediscovery is held at vmgfx34, after
// its own read of vmgfx33, is the later answer about it: the list the
// rediscovery publishes shows that one, GPU or none.
enum class AtDriver { Goes, Refuses, Arrives };
struct LaterOutcome {
    const char *name;
    AtDriver at;        // what becomes of vmgfx33 after the rediscovery read it
    // 0 when the GPU answered, 1 when no GPU is there, -1 when the driver refused.
    int outside_result; // the outside read of vmgfx33 then
    std::vector<ListedGpu> published;
};

class LaterOutcomes : public Rediscovery, public ::testing::WithParamInterface<LaterOutcome>
{
};

// The hold at index 2 stops the rediscovery after it has read index 1. In the GoneSince case it
// has by then seen 02:00.0 with 2 VFs; the GPU is removed, the outside read returns 1, and the
// published list must have only 01:00.0 and 03:00.0.
TEST_P(LaterOutcomes, ThePublishedListShowsTheLatestOutcomeOfEachDeviceFile)
{
    const LaterOutcome &c = GetParam();
    add_gpu(0, "01:00.0", 1);
    // When the GPU is to arrive later, the rediscovery must first find vmgfx33 empty.
    if (c.at != AtDriver::Arrives)
        add_gpu(1, "02:00.0", 2);
    add_gpu(2, "03:00.0", 3);
    load_with("0");
    hold(2, IOCTL_GET_DEVICE_INFO);
    // The async policy matters: a deferred task would not start until get(), and await_held would
    // loop forever.
    std::future<std::vector<ListedGpu>> rediscovering =
        std::async(std::launch::async, [this] { return enumerated(); });
    await_held(2, IOCTL_GET_DEVICE_INFO);

    if (c.at == AtDriver::Goes)
        host_.remove(1);
    else if (c.at == AtDriver::Refuses)
        change_gpu(1, [](DeviceConfig &d) { d.refuse_get = true; });
    else
        add_gpu(1, "02:00.0", 2);
    using Retrieve = int (*)(kelvora_device_info_t *, const char *);
    kelvora_device_info_t info;
    {
        FdCapture err(STDERR_FILENO);
        // Calls the module's exported function directly, so that vmgfx33 alone is read, apart from
        // the rediscovery under way.
        EXPECT_EQ(reinterpret_cast<Retrieve>(exported("retrieve_device_info"))(
                      &info, device_path(1).c_str()),
                  c.outside_result);
    }
    host_.release(2);
    EXPECT_EQ(rediscovering.get(), c.published);
}

INSTANTIATE_TEST_SUITE_P(
    Rediscovery, LaterOutcomes,
    ::testing::Values(
        LaterOutcome{"GoneSince", AtDriver::Goes, 1, {{"01:00.0", 1}, {"03:00.0", 3}}},
        LaterOutcome{"RefusingSince", AtDriver::Refuses, -1, {{"01:00.0", 1}, {"03:00.0", 3}}},
        LaterOutcome{"ArrivedSince",
                     AtDriver::Arrives,
                     0,
                     {{"01:00.0", 1}, {"02:00.0", 2}, {"03:00.0", 3}}}),
    [](const ::testing::TestParamInfo<LaterOutcome> &info) {
        // GoogleTest appends this to the test name, so it must be unique and free of spaces and
        // punctuation.
        return std::string(info.param.name);
    });

// With zero seconds the second enumeration would be due for a rediscovery as well. As one is
// already in the driver, it must be answered from the list of the load, with count 1 and not 4.
TEST_F(Rediscovery, ReadersDoNotWaitForARediscoveryHeldInTheDriver)
{
    add_gpu(0, "01:00.0", 1);
    load_with("0");
    set_count(0, 4);
    hold(0, IOCTL_GET_DEVICE_INFO);
    std::future<std::vector<ListedGpu>> rediscovering =
        std::async(std::launch::async, [this] { return enumerated(); });
    await_held(0, IOCTL_GET_DEVICE_INFO);

    // Served from the list before, while the rediscovery is in the driver.
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 1}}));
    {
        FdCapture err(STDERR_FILENO);
        EXPECT_EQ(broker_.getInstance(gpu_path("01:00.0")).rc, CMPI_RC_OK);
    }
    // Still unfinished, so the two answers above really were given during the hold and not after
    // it.
    EXPECT_EQ(rediscovering.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    host_.release(0);
    EXPECT_EQ(rediscovering.get(), (std::vector<ListedGpu>{{"01:00.0", 4}}));
}

// The rediscovery's answer from the driver is held; the reload's own read of
// the GPU comes after it and is answered at once.
// Two reads of one device file never overlap in the driver, so the reload's
// read waits for the rediscovery's; nothing else of the rediscovery holds it.
TEST_F(Rediscovery, AReloadWaitsOnlyForTheRediscoverysReadOfTheSameDeviceFile)
{
    add_gpu(0, "01:00.0", 1);
    load_with("0");
    // Holds the driver's reply to the read, where hold() would hold the request.
    change_gpu(0, [](DeviceConfig &d) { d.hold_get_reply = true; });
    std::future<std::vector<ListedGpu>> rediscovering =
        std::async(std::launch::async, [this] { return enumerated(); });
    await_held(0, IOCTL_GET_DEVICE_INFO);
    // Changed while the first read is in the driver, so the reload's later read is the one that
    // finds 4.
    set_count(0, 4);

    std::future<bool> reload = std::async(
        std::launch::async, [this] { return broker_.load(kModulePath, "KelvoraCIM", nullptr); });
    // A reload that finishes within 100 ms has not waited for the held read. The result is kept
    // and checked after the release, so the held read is let go in either case.
    const bool overlapped =
        reload.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    host_.release(0);
    EXPECT_FALSE(overlapped) << "the reload read vmgfx32 while the rediscovery's read was there";
    // The ten seconds only bound a hang; once the read is released nothing else should keep the
    // reload.
    ASSERT_EQ(reload.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the reload waited for more than the read";
    EXPECT_TRUE(reload.get());
    // Only the size is checked for the held enumeration; the count 4 is required of the next one.
    EXPECT_EQ(rediscovering.get().size(), 1u);
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 4}}));
}

// A getInstance whose property list is "5" asks the driver for 5 VFs. While that request is held,
// a rediscovery replaces the list, and the change must still finish on its own GPU and return its
// instance.
TEST_F(Rediscovery, AChangeInFlightKeepsToItsGpuAcrossARediscovery)
{
    add_gpu(0, "01:00.0", 1);
    add_gpu(1, "02:00.0", 1);
    load_with("0");
    hold(0, IOCTL_SET_GPU_CONF);
    std::future<Outcome> change = std::async(std::launch::async, [this] {
        return broker_.getInstance(gpu_path("01:00.0"), PropertyList{{"5"}});
    });
    await_held(0, IOCTL_SET_GPU_CONF);
    host_.remove(1);
    // GPU 1 is gone, which shows that the list was replaced. GPU 0 still has 1, since the driver
    // has not carried out the change.
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 1}}));

    host_.release(0);
    Outcome changed = change.get();
    EXPECT_EQ(changed.rc, CMPI_RC_OK);
    EXPECT_EQ(changed.instances.at(0).find("vfnum")->uint, 5u);
    // The next rediscovery reads the count the driver now reports.
    EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 5}}));
}

// Unset, empty and malformed settings all leave rediscovery off. Each round loads the module anew
// and checks both the stale count and the empty event log, over enumeration, names and a single
// lookup.
TEST_F(Rediscovery, WithoutTheSettingRequestsNeverAskTheDriver)
{
    add_gpu(0, "01:00.0", 1);
    for (const char *setting : {static_cast<const char *>(nullptr), "", "abc", "-1", "1.5"}) {
        clear_logged_lines();
        if (setting != nullptr)
            setenv(kRefreshEnv, setting, 1);
        else
            unsetenv(kRefreshEnv);
        load();
        host_.clear_events();
        set_count(0, 6);
        const std::string shown = setting != nullptr ? setting : "(unset)";
        EXPECT_EQ(enumerated(), (std::vector<ListedGpu>{{"01:00.0", 1}})) << shown;
        FdCapture err(STDERR_FILENO);
        broker_.enumerateInstanceNames(class_path());
        broker_.getInstance(gpu_path("01:00.0"));
        EXPECT_TRUE(driver_events().empty()) << shown;
        // Puts back the count that the next round's load must discover.
        set_count(0, 1);
        broker_.cleanup(true);
    }
}

TEST_F(Rediscovery, AMalformedSettingIsReportedOnceAtLoad)
{
    add_gpu(0, "01:00.0", 1);
    setenv(kRefreshEnv, "soon", 1);
    // Calls load() and not load_with(), which would clear the very records checked here. The
    // enumeration after it must add no second warning.
    load();
    enumerated();
    EXPECT_EQ(logged_lines(),
              (std::vector<LoggedLine>{
                  {LOG_WARNING, "kelvora_cim: KELVORA_REFRESH_SECONDS is not a whole number of "
                                "seconds: GPUs are discovered only at load"},
                  load_record(1)}));
}

// The limit is inclusive: 2147483647 passes in silence and 2147483648 is too large. Form is judged
// before size, so a huge number followed by "x" counts as not whole. An empty value is treated as
// unset and brings no warning.
TEST_F(Rediscovery, EachSettingIsReportedAtLoadAsItDeserves)
{
    const std::string not_whole = "kelvora_cim: KELVORA_REFRESH_SECONDS is not a whole number of "
                                  "seconds: GPUs are discovered only at load";
    const std::string too_large = "kelvora_cim: KELVORA_REFRESH_SECONDS is too large (at most "
                                  "2147483647 seconds): GPUs are discovered only at load";
    const struct {
        const char *setting;
        std::string record; // empty: none
    } cases[] = {
        {"", ""},
        {"0", ""},
        {"2147483647", ""},
        {"2147483648", too_large},
        {"99999999999999999999999999", too_large},
        {"-1", not_whole},
        {"1.5", not_whole},
        {"30s", not_whole},
        {"99999999999999999999999999x", not_whole},
    };
    add_gpu(0, "01:00.0", 1);
    for (const auto &c : cases) {
        setenv(kRefreshEnv, c.setting, 1);
        clear_logged_lines();
        load();
        std::vector<LoggedLine> expected;
        // A warning about the setting comes before the load record, and the comparison is
        // sensitive to that order.
        if (!c.record.empty())
            expected.push_back({LOG_WARNING, c.record});
        expected.push_back(load_record(1));
        EXPECT_EQ(logged_lines(), expected) << "'" << c.setting << "'";
        broker_.cleanup(true);
    }
}

// A change held in the driver on each of the eight GPUs, and pollers that
// rediscover on every request.
class HeldOnEveryGpu : public Rediscovery
{
  protected:
    static constexpr int kGpus = KELVORA_DEVICE_COUNT;

    // Returns only when every GPU has a change held in the driver. Each hold is placed before its
    // change is started, or the change could pass through first. Only request 9 is held, so the
    // pollers' reads still get answers.
    void SetUp() override
    {
        Rediscovery::SetUp();
        for (int gpu = 0; gpu < kGpus; ++gpu)
            add_gpu(gpu, address(gpu), 1);
        load_with("0");
        for (int gpu = 0; gpu < kGpus; ++gpu) {
            hold(gpu, IOCTL_SET_GPU_CONF);
            changes_.push_back(std::async(std::launch::async, [this, gpu] {
                return broker_.getInstance(gpu_path(address(gpu)), PropertyList{{"5"}});
            }));
        }
        for (int gpu = 0; gpu < kGpus; ++gpu)
            await_held(gpu, IOCTL_SET_GPU_CONF);
    }

    void TearDown() override
    {
        release_changes();
        Rediscovery::TearDown();
    }

    // May run twice, in the test body and again in TearDown. get() uses up a future, so the list
    // is cleared to leave nothing for the second call.
    void release_changes()
    {
        for (int gpu = 0; gpu < kGpus; ++gpu)
            host_.release(gpu);
        for (std::future<Outcome> &change : changes_)
            EXPECT_EQ(change.get().rc, CMPI_RC_OK);
        changes_.clear();
    }

    // Works for single digits only: index 3 gives "04:00.0" and index 7 gives "08:00.0".
    static std::string address(int gpu) { return "0" + std::to_string(gpu + 1) + ":00.0"; }

    std::vector<std::future<Outcome>> changes_;
};

// Sixteen threads enumerate without pause while all eight changes are held. Each answer must
// succeed and list every GPU, and a count changed outside must appear although no change has
// finished.
TEST_F(HeldOnEveryGpu, PollersAlwaysInstallTheirRediscoveryAndSeeAnOutsideChange)
{
    FdCapture err(STDERR_FILENO);
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> pollers;
    for (int p = 0; p < 16; ++p) {
        pollers.emplace_back([&] {
            while (!stop) {
                Outcome all = broker_.enumerateInstances(class_path());
                failed += all.rc != CMPI_RC_OK || all.instances.size() != kGpus;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    set_count(3, 7); // by another tool
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken while the pollers still run, so it shows the outside change arriving under load.
    const std::vector<testbroker::Instance> fresh =
        broker_.enumerateInstances(class_path()).instances;
    stop = true;
    for (std::thread &poller : pollers)
        poller.join();

    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(fresh.size(), static_cast<size_t>(kGpus));
    // The list follows device index, so position 3 is the GPU whose count was set to 7.
    EXPECT_EQ(fresh[3].find("vfnum")->uint, 7u);
    EXPECT_EQ(fresh[0].find("vfnum")->uint, 1u); // its change is still in the driver
    for (const LoggedLine &line : logged_lines())
        EXPECT_EQ(line.text.find("could not be replaced"), std::string::npos) << line.text;

    // Once released, each change is carried out, so GPU 3 also goes from 7 to 5.
    release_changes();
    for (const testbroker::Instance &inst : broker_.enumerateInstances(class_path()).instances)
        EXPECT_EQ(inst.find("vfnum")->uint, 5u) << inst.find("pf_bdf")->text;
}

// Enumerations that each rediscovered and then sit in a slow classPathIsA
// upcall, each on a list of its own.
class SlowUpcalls : public Rediscovery
{
  protected:
    static constexpr int kBlocked = 16;

    void SetUp() override
    {
        Rediscovery::SetUp();
        add_gpu(0, "01:00.0", 1);
        load_with("0");
        // Counts the caller in, wakes SetUp, then blocks until open_ is set. Waiting gives up the
        // mutex, so later enumerations can enter too. After the opening, further upcalls pass
        // straight through.
        blocked_.in_class_path_is_a = [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++inside_;
            entered_.notify_all();
            opened_.wait(lock, [this] { return open_; });
        };
        // Starts one enumeration at a time and waits until it sits in the upcall. Its rediscovery
        // is then over before the next begins; started together, some would be served from an
        // existing list instead of making their own.
        for (int e = 0; e < kBlocked; ++e) {
            enumerations_.push_back(std::async(std::launch::async, [this] {
                return broker_.enumerateInstances(class_path(), std::nullopt, blocked_);
            }));
            std::unique_lock<std::mutex> lock(mutex_);
            entered_.wait(lock, [&] { return inside_ == e + 1; });
        }
    }

    // The upcalls must open first, or get() would wait forever for enumerations that cannot
    // return.
    void TearDown() override
    {
        open_upcalls();
        for (std::future<Outcome> &enumeration : enumerations_)
            EXPECT_EQ(enumeration.get().rc, CMPI_RC_OK);
        Rediscovery::TearDown();
    }

    void open_upcalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that a thread between testing the flag and going to sleep cannot
        // miss the wakeup.
        open_ = true;
        opened_.notify_all();
    }

    testbroker::Options blocked_;
    std::mutex mutex_;
    std::condition_variable entered_, opened_;
    int inside_ = 0;
    bool open_ = false;
    std::vector<std::future<Outcome>> enumerations_;
    FdCapture err_{STDERR_FILENO};
};

// Sixteen enumerations stay blocked throughout. The reload must return without them, the cleanup
// must decline to unload, and requests without the blocking option must still read 7 and then 2
// from the driver.
TEST_F(SlowUpcalls, AReloadAndACleanupReturnAtOnceAndFreshRequestsSeeTheDriver)
{
    set_count(0, 7); // by another tool
    std::future<bool> reload = std::async(
        std::launch::async, [this] { return broker_.load(kModulePath, "KelvoraCIM", nullptr); });
    const bool returned = reload.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The failing ASSERT below leaves the function, and the destructor of an async future waits
    // for its task; a reload stuck behind the upcalls would hang there.
    if (!returned)
        open_upcalls(); // lets the reload end before the test does
    ASSERT_TRUE(returned) << "the reload waited for the upcalls";
    EXPECT_TRUE(reload.get());
    EXPECT_EQ(broker_.cleanup(false).rc, CMPI_RC_DO_NOT_UNLOAD); // they are inside
    EXPECT_EQ(broker_.enumerateInstances(class_path()).instances.at(0).find("vfnum")->uint, 7u);
    set_count(0, 2);
    EXPECT_EQ(broker_.enumerateInstances(class_path()).instances.at(0).find("vfnum")->uint, 2u);
    for (const LoggedLine &line : logged_lines())
        EXPECT_EQ(line.text.find("could not be replaced"), std::string::npos) << line.text;
}
