// Many broker threads at once: enumerations and retrievals see only records
// the driver gave, changes on one GPU reach the driver one after the other,
// and a slow reconfiguration stalls nobody else.
#include "provider_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

namespace
{
const char *const kAddresses[] = {"01:00.0", "02:00.0", "03:00.0", "04:00.0"};
// Has to match the length of kAddresses, because the tests use it both as a loop bound and as a
// modulus for indexing.
constexpr int kGpus = 4;
} // namespace

// GPU n starts at n * 100 and is only ever set to n * 100 + i with i below 60. GPU 2 may therefore
// show 200 to 259, and a 205 next to the address of GPU 1 can only be a mixed-up record.
TEST_F(ProviderTest, ConcurrentReadersSeeOnlyCountsTheDriverGave)
{
    // Each GPU only ever holds counts from its own range, so a torn or
    // misplaced record shows as a count outside the range.
    for (int gpu = 0; gpu < kGpus; ++gpu)
        add_gpu(gpu, kAddresses[gpu], static_cast<uint32_t>(gpu * 100));
    load();

    // kRounds must stay at or below 100 to keep the ranges apart. kChangers must not exceed kGpus:
    // with one changer per GPU, nobody else can alter the count between a change and the answer to
    // it.
    constexpr int kReaders = 8, kChangers = 4, kRounds = 60;
    // Twelve threads report into this counter, and it is judged once after they have all been
    // joined.
    std::atomic<int> bad{0};
    auto in_range = [](int gpu, CMPIUint32 count) {
        return count >= static_cast<CMPIUint32>(gpu * 100) &&
               count < static_cast<CMPIUint32>(gpu * 100 + kRounds);
    };
    // Position matters as well as content: the instance at index n must carry the address of GPU
    // n, as enumeration follows discovery order.
    auto check_instances = [&](const Outcome &outcome) {
        if (outcome.rc != CMPI_RC_OK || outcome.instances.size() != kGpus)
            ++bad;
        for (int gpu = 0; gpu < static_cast<int>(outcome.instances.size()); ++gpu) {
            const testbroker::Instance &inst = outcome.instances[gpu];
            if (inst.find("pf_bdf")->text != kAddresses[gpu] ||
                !in_range(gpu, inst.find("vfnum")->uint))
                ++bad;
        }
    };

    FdCapture err(STDERR_FILENO); // the process lines
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < kRounds; ++i) {
                check_instances(broker_.enumerateInstances(class_path()));
                // Readers start on different GPUs and move on each round, so reader 1 in round 2
                // asks for GPU 3. This spreads retrievals over all the changers.
                Outcome one = broker_.getInstance(gpu_path(kAddresses[(r + i) % kGpus]));
                if (one.rc != CMPI_RC_OK || one.instances.size() != 1)
                    ++bad;
            }
        });
    }
    for (int c = 0; c < kChangers; ++c) {
        threads.emplace_back([&, c] {
            int gpu = c % kGpus;
            for (int i = 0; i < kRounds; ++i) {
                auto count = std::to_string(gpu * 100 + i);
                Outcome changed =
                    broker_.getInstance(gpu_path(kAddresses[gpu]), PropertyList{{count}});
                // The answer to a change must already carry the new count, not the one held before
                // it.
                if (changed.rc != CMPI_RC_OK ||
                    changed.instances.at(0).find("vfnum")->uint != std::stoul(count))
                    ++bad;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Checked after the joins, when no call is running that could still have a device open.
    EXPECT_TRUE(vmgfxsim::all_closed(driver_events()));
}

// Two GPUs, of which only the first is slow to accept a change. The delay gives tests a window in
// which to act while that change is under way.
class SlowDriver : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, kAddresses[0], 1);
        add_gpu(1, kAddresses[1], 1);
        change_gpu(0, [](DeviceConfig &d) { d.set_delay_ms = 1500; });
        load();
        // await_request_in_driver counts Open events from the start of the log, so any left over
        // from loading would end its wait too early.
        host_.clear_events();
    }

    // std::launch::async is essential: a deferred call would not start until get(), and the wait
    // for the driver would never end. `count` is captured as a pointer, so it must outlive the
    // call, as a literal does.
    std::future<Outcome> change_slow_gpu(const char *count)
    {
        return std::async(std::launch::async, [this, count] {
            return broker_.getInstance(gpu_path(kAddresses[0]), PropertyList{{count}});
        });
    }

    // Opens and closes are dropped, so tests compare the ioctl sequence alone.
    std::vector<unsigned long> requests_in_order() const
    {
        std::vector<unsigned long> order;
        for (const Event &event : driver_events()) {
            if (event.kind == Event::Ioctl)
                order.push_back(event.request);
        }
        return order;
    }

    // Waits until the driver holds a request 9 on vmgfx32.
    void await_request_in_driver(size_t nth = 1)
    {
        for (;;) {
            size_t opened = 0;
            for (const Event &event : driver_events())
                opened += event.kind == Event::Open;
            if (opened >= nth)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(SlowDriver, OthersAreServedWhileAChangeIsHeldInTheDriver)
{
    FdCapture err(STDERR_FILENO);
    std::future<Outcome> change = change_slow_gpu("5");
    await_request_in_driver();

    // Covers the list, the other GPU and the GPU being changed: even a read of that last one must
    // not wait for the change.
    Outcome all = broker_.enumerateInstances(class_path());
    Outcome other = broker_.getInstance(gpu_path(kAddresses[1]));
    Outcome same = broker_.getInstance(gpu_path(kAddresses[0]));
    // A zero wait only asks for the state. A timeout means the change was still running after all
    // three reads had returned.
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the reads must not have waited for the driver";
    EXPECT_EQ(all.rc, CMPI_RC_OK);
    EXPECT_EQ(all.instances.size(), 2u);
    EXPECT_EQ(other.rc, CMPI_RC_OK);
    EXPECT_EQ(same.rc, CMPI_RC_OK);

    EXPECT_EQ(change.get().instances.at(0).find("vfnum")->uint, 5u);
}

TEST_F(SlowDriver, TwoChangesOnOneGpuReachTheDriverOneAfterTheOther)
{
    std::future<Outcome> first = change_slow_gpu("3");
    // Without this wait the two threads could start in either order, and the final count of 7
    // would be a matter of luck.
    await_request_in_driver();
    std::future<Outcome> second = change_slow_gpu("7");
    EXPECT_EQ(first.get().rc, CMPI_RC_OK);
    EXPECT_EQ(second.get().rc, CMPI_RC_OK);

    // Each change issues request 9 and then 8. Overlapping changes could show as 9, 9, 8, 8, so
    // this order proves that the second waited for the first to finish both.
    EXPECT_EQ(requests_in_order(), (std::vector<unsigned long>{9, 8, 9, 8}));
    Outcome all = broker_.enumerateInstances(class_path());
    EXPECT_EQ(all.instances.at(0).find("vfnum")->uint, 7u);
}

TEST_F(SlowDriver, AModifyInstanceAndAGetInstanceChangeReachTheDriverOneAfterTheOther)
{
    setenv("KELVORA_MODIFY_VFNUM", "1", 1);
    std::future<Outcome> modify = std::async(std::launch::async, [this] {
        return broker_.modifyInstance(gpu_path(kAddresses[0]),
                                      {{"vfnum", testbroker::Value::uint32(3)}},
                                      PropertyList{{"vfnum"}});
    });
    await_request_in_driver();
    std::future<Outcome> get = change_slow_gpu("7");
    EXPECT_EQ(modify.get().rc, CMPI_RC_OK);
    EXPECT_EQ(get.get().rc, CMPI_RC_OK);
    // Both futures have finished by now, so the environment is not altered while a provider call
    // may be reading it.
    unsetenv("KELVORA_MODIFY_VFNUM");

    EXPECT_EQ(requests_in_order(), (std::vector<unsigned long>{9, 8, 9, 8}));
    // The ioctl order looks the same whichever change went first. The counts show that the
    // ModifyInstance one did.
    EXPECT_EQ(asked_vf_counts(driver_events()), (std::vector<int32_t>{3, 7}));
}
