// The edges of the provider's life while requests run: cleanup and a second
// load during a VF change, slow changes queued on one GPU, and the exported
// device functions as the one truth that enumerations report.
#include "provider_fixture.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;

namespace
{

std::vector<std::string> addresses_of(const Outcome &outcome)
{
    std::vector<std::string> addresses;
    for (const testbroker::Instance &inst : outcome.instances)
        addresses.push_back(inst.find("pf_bdf")->text);
    return addresses;
}

} // namespace

// A VF change held in the driver on the GPU at vmgfx34, the second listed.
class ChangeInFlight : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, "01:00.0", 1);
        add_gpu(2, "03:00.0", 1);
        load();
        hold(2, IOCTL_SET_GPU_CONF);
        change_ = std::async(std::launch::async, [this] {
            return broker_.getInstance(gpu_path("03:00.0"), PropertyList{{"5"}});
        });
        await_held(2, IOCTL_SET_GPU_CONF);
    }

    // Lets the change finish; it must have succeeded on its own GPU.
    void finish_change()
    {
        host_.release(2);
        Outcome changed = change_.get();
        EXPECT_EQ(changed.rc, CMPI_RC_OK);
        ASSERT_EQ(changed.instances.size(), 1u);
        EXPECT_EQ(changed.instances[0].find("pf_bdf")->text, "03:00.0");
        EXPECT_EQ(changed.instances[0].find("vfnum")->uint, 5u);
    }

    void TearDown() override
    {
        if (change_.valid()) {
            host_.release(2);
            change_.wait();
        }
        ProviderTest::TearDown();
    }

    std::future<Outcome> change_;
};

TEST_F(ChangeInFlight, AnIdleUnloadIsRefusedUntilTheChangeHasLeft)
{
    Outcome refused = broker_.cleanup(false);
    EXPECT_EQ(refused.rc, CMPI_RC_DO_NOT_UNLOAD);
    EXPECT_TRUE(broker_.loaded());
    ASSERT_NE(device_list(), nullptr);
    EXPECT_EQ(device_list()->node_cnt, 2u);

    finish_change();
    EXPECT_EQ(broker_.enumerateInstances(class_path()).instances.at(1).find("vfnum")->uint, 5u);
    EXPECT_EQ(broker_.cleanup(false).rc, CMPI_RC_OK); // nothing in flight now: released
    EXPECT_EQ(device_list(), nullptr);
}

TEST_F(ChangeInFlight, ATerminatingCleanupWaitsForTheChange)
{
    std::future<Outcome> cleanup =
        std::async(std::launch::async, [this] { return broker_.cleanup(true); });
    EXPECT_EQ(cleanup.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "cleanup returned while a change was in the driver";
    finish_change();
    EXPECT_EQ(cleanup.get().rc, CMPI_RC_OK);
    EXPECT_EQ(device_list(), nullptr);
}

TEST_F(ChangeInFlight, ASecondLoadServesTheNewDiscoveryAndTheChangeReachesIt)
{
    add_gpu(1, "02:00.0", 1); // appears between the old list's two GPUs
    load();
    EXPECT_EQ(addresses_of(broker_.enumerateInstances(class_path())),
              (std::vector<std::string>{"01:00.0", "02:00.0", "03:00.0"}));

    finish_change();
    Outcome after = broker_.enumerateInstances(class_path());
    EXPECT_EQ(addresses_of(after), (std::vector<std::string>{"01:00.0", "02:00.0", "03:00.0"}));
    // The new list read vmgfx34 before the change reached the driver; the
    // change's own read of it came later and is what the new list reports.
    EXPECT_EQ(after.instances.at(2).find("vfnum")->uint, 5u);
    EXPECT_EQ(after.instances.at(0).find("vfnum")->uint, 1u);
}

// A change held in the driver while the list is replaced under it, by a
// rediscovery or a factory call, done before the change returns or still
// probing (held at vmgfx33, after it read vmgfx32) until after it: once the
// change has returned, every list served reports what the driver gave after
// it; a refused one leaves the count as it was.
enum class Operation { GetInstance, ModifyInstance };
enum class Overlap { Rediscovery, FactoryCall, RediscoveryProbing, FactoryCallProbing };

struct OverlapCase {
    Operation operation;
    Overlap overlap;
    bool refused;
};

std::string case_name(const OverlapCase &c)
{
    static const char *const overlaps[] = {"Rediscovery", "FactoryCall", "RediscoveryProbing",
                                           "FactoryCallProbing"};
    return std::string(c.operation == Operation::GetInstance ? "GetInstance_" : "ModifyInstance_") +
           overlaps[static_cast<int>(c.overlap)] + (c.refused ? "_Refused" : "");
}

class ChangeOverlapped : public ProviderTest, public ::testing::WithParamInterface<OverlapCase>
{
  protected:
    void TearDown() override
    {
        if (replacing_.valid()) {
            host_.release(1);
            replacing_.wait();
        }
        unsetenv("KELVORA_REFRESH_SECONDS");
        unsetenv("KELVORA_MODIFY_VFNUM");
        ProviderTest::TearDown();
    }

    bool by_rediscovery() const
    {
        return GetParam().overlap == Overlap::Rediscovery ||
               GetParam().overlap == Overlap::RediscoveryProbing;
    }

    std::future<Outcome> change_to_five()
    {
        return std::async(std::launch::async, [this] {
            if (GetParam().operation == Operation::GetInstance)
                return broker_.getInstance(gpu_path("01:00.0"), PropertyList{{"5"}});
            return broker_.modifyInstance(gpu_path("01:00.0"),
                                          {{"vfnum", testbroker::Value::uint32(5)}},
                                          PropertyList{{"vfnum"}});
        });
    }

    CMPIUint32 enumerated_vf_count()
    {
        Outcome all = broker_.enumerateInstances(class_path());
        EXPECT_EQ(all.instances.size(), 2u);
        return all.instances.empty() ? 0 : all.instances[0].find("vfnum")->uint;
    }

    // Lists the GPUs again while the change is in the driver; a probing one
    // is left held in the driver at vmgfx33.
    void start_replacing()
    {
        if (by_rediscovery()) // stale after a second: the next request rediscovers
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        switch (GetParam().overlap) {
        case Overlap::FactoryCall:
            load();
            return;
        case Overlap::Rediscovery:
            host_.clear_events();
            EXPECT_EQ(enumerated_vf_count(), 1u);
            EXPECT_FALSE(vmgfxsim::requests(driver_events(), 0).empty()) << "no rediscovery";
            return;
        case Overlap::FactoryCallProbing:
        case Overlap::RediscoveryProbing:
            break;
        }
        hold(1, IOCTL_GET_DEVICE_INFO);
        replacing_ = std::async(std::launch::async, [this] {
            if (by_rediscovery())
                broker_.enumerateInstances(class_path());
            else
                broker_.load(kModulePath, "KelvoraCIM", nullptr);
        });
        await_held(1, IOCTL_GET_DEVICE_INFO);
    }

    void finish_replacing()
    {
        if (!replacing_.valid())
            return;
        host_.release(1);
        replacing_.get();
    }

    std::future<void> replacing_;
};

TEST_P(ChangeOverlapped, WhatTheDriverGaveAfterTheChangeIsWhatEveryListReports)
{
    const OverlapCase &c = GetParam();
    add_gpu(0, "01:00.0", 1);
    add_gpu(1, "02:00.0", 1);
    if (by_rediscovery())
        setenv("KELVORA_REFRESH_SECONDS", "1", 1);
    setenv("KELVORA_MODIFY_VFNUM", "1", 1);
    load();
    FdCapture err(STDERR_FILENO);
    change_gpu(0, [](DeviceConfig &d) { d.hold_set = true; });
    if (c.refused)
        change_gpu(0, [](DeviceConfig &d) { d.refuse_set = true; });
    std::future<Outcome> change = change_to_five();
    await_held(0, IOCTL_SET_GPU_CONF);

    start_replacing();
    host_.release(0);
    EXPECT_EQ(change.get().rc, c.refused ? CMPI_RC_ERR_FAILED : CMPI_RC_OK);
    finish_replacing();
    const CMPIUint32 expected = c.refused ? 1u : 5u;
    EXPECT_EQ(enumerated_vf_count(), expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(enumerated_vf_count(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeOverlapped,
    ::testing::Values(OverlapCase{Operation::GetInstance, Overlap::Rediscovery, false},
                      OverlapCase{Operation::GetInstance, Overlap::FactoryCall, false},
                      OverlapCase{Operation::GetInstance, Overlap::RediscoveryProbing, false},
                      OverlapCase{Operation::GetInstance, Overlap::FactoryCallProbing, false},
                      OverlapCase{Operation::ModifyInstance, Overlap::Rediscovery, false},
                      OverlapCase{Operation::ModifyInstance, Overlap::FactoryCall, false},
                      OverlapCase{Operation::ModifyInstance, Overlap::RediscoveryProbing, false},
                      OverlapCase{Operation::ModifyInstance, Overlap::FactoryCallProbing, false},
                      OverlapCase{Operation::GetInstance, Overlap::Rediscovery, true},
                      OverlapCase{Operation::ModifyInstance, Overlap::FactoryCallProbing, true}),
    [](const ::testing::TestParamInfo<OverlapCase> &info) { return case_name(info.param); });

// A discovery, a rediscovery or a factory call, held at its read of vmgfx32
// while a change on the GPU at vmgfx33 is accepted; then the driver at vmgfx33
// answers for another GPU (a hot swap) or with a count another tool set, and
// the discovery reads that. Its read began after the change's re-read, so
// what it read is what every list reports.
enum class AtTheDriver { HotSwap, OtherTool };

struct SwapCase {
    Overlap discovery; // Rediscovery or FactoryCall
    AtTheDriver then;
};

class DiscoveryAfterAChange : public ProviderTest, public ::testing::WithParamInterface<SwapCase>
{
  protected:
    void TearDown() override
    {
        if (discovery_.valid()) {
            host_.release(0);
            discovery_.wait();
        }
        unsetenv("KELVORA_REFRESH_SECONDS");
        ProviderTest::TearDown();
    }

    std::vector<std::string> listed()
    {
        std::vector<std::string> gpus;
        for (const testbroker::Instance &inst : broker_.enumerateInstances(class_path()).instances)
            gpus.push_back(inst.find("pf_bdf")->text + "=" +
                           std::to_string(inst.find("vfnum")->uint));
        return gpus;
    }

    std::future<std::vector<std::string>> discovery_;
};

TEST_P(DiscoveryAfterAChange, WhatItReadIsWhatEveryListReports)
{
    const bool rediscovery = GetParam().discovery == Overlap::Rediscovery;
    const bool swapped = GetParam().then == AtTheDriver::HotSwap;
    add_gpu(0, "01:00.0", 1);
    add_gpu(1, "0a:00.0", 1);
    if (rediscovery)
        setenv("KELVORA_REFRESH_SECONDS", "1", 1);
    load();
    FdCapture err(STDERR_FILENO);
    if (rediscovery) // stale after a second: the next request rediscovers
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    hold(0, IOCTL_GET_DEVICE_INFO);
    discovery_ = std::async(std::launch::async, [this, rediscovery] {
        if (!rediscovery) {
            broker_.load(kModulePath, "KelvoraCIM", nullptr);
            return std::vector<std::string>{};
        }
        return listed();
    });
    await_held(0, IOCTL_GET_DEVICE_INFO);
    EXPECT_EQ(broker_.getInstance(gpu_path("0a:00.0"), PropertyList{{"5"}}).rc, CMPI_RC_OK);
    change_gpu(
        1, swapped ? +[](DeviceConfig &d) { d.record = vmgfxsim::make_record("0b:00.0", 3); }
                   : +[](DeviceConfig &d) { d.record.vfCount = 9; });
    host_.release(0);
    const std::vector<std::string> expected = {"01:00.0=1", swapped ? "0b:00.0=3" : "0a:00.0=9"};
    const std::vector<std::string> answered = discovery_.get();
    if (rediscovery) {
        EXPECT_EQ(answered, expected);
    }
    EXPECT_EQ(listed(), expected);

    host_.clear_events();
    const Outcome other = broker_.getInstance(gpu_path("0a:00.0"), PropertyList{{"7"}});
    EXPECT_EQ(other.rc, swapped ? CMPI_RC_ERR_NOT_FOUND : CMPI_RC_OK);
    EXPECT_EQ(asked_vf_counts(driver_events()),
              swapped ? std::vector<int32_t>{} : std::vector<int32_t>{7});
    if (swapped) {
        EXPECT_EQ(broker_.getInstance(gpu_path("0b:00.0")).rc, CMPI_RC_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryAfterAChange,
                         ::testing::Values(SwapCase{Overlap::Rediscovery, AtTheDriver::HotSwap},
                                           SwapCase{Overlap::Rediscovery, AtTheDriver::OtherTool},
                                           SwapCase{Overlap::FactoryCall, AtTheDriver::HotSwap},
                                           SwapCase{Overlap::FactoryCall, AtTheDriver::OtherTool}),
                         [](const ::testing::TestParamInfo<SwapCase> &info) {
                             return std::string(info.param.discovery == Overlap::Rediscovery
                                                    ? "Rediscovery_"
                                                    : "FactoryCall_") +
                                    (info.param.then == AtTheDriver::HotSwap ? "HotSwap"
                                                                             : "OtherTool");
                         });

class ExportedRecordRefresh : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, "01:00.0", 1);
        load();
        node_ = find_node("01:00.0");
        ASSERT_NE(node_, nullptr);
    }

    kelvora_cim_dev_node_t *find_node(const char *pf_bdf)
    {
        using Find = kelvora_cim_dev_node_t *(*)(kelvora_cim_dev_list_t *, const char *);
        return reinterpret_cast<Find>(exported("find_node_by_pf_bdf"))(device_list(), pf_bdf);
    }

    int update_node()
    {
        using Update = int (*)(kelvora_cim_dev_node_t *);
        return reinterpret_cast<Update>(exported("update_node"))(node_);
    }

    CMPIUint32 enumerated_vf_count()
    {
        Outcome all = broker_.enumerateInstances(class_path());
        EXPECT_EQ(all.instances.size(), 1u);
        return all.instances.at(0).find("vfnum")->uint;
    }

    kelvora_cim_dev_node_t *node_ = nullptr;
};

TEST_F(ExportedRecordRefresh, WhatItReadsIsWhatEnumerationsReport)
{
    FdCapture err(STDERR_FILENO);
    change_gpu(0, [](DeviceConfig &d) { d.record.vfCount = 7; }); // changed by another tool
    EXPECT_EQ(enumerated_vf_count(), 1u);
    EXPECT_EQ(update_node(), 0);
    const uint32_t record_count = node_->dev_info.vfCount; // packed: read by value
    EXPECT_EQ(record_count, 7u);
    EXPECT_EQ(enumerated_vf_count(), 7u);
}

TEST_F(ExportedRecordRefresh, ARefusedReadKeepsThePreviousRecord)
{
    FdCapture err(STDERR_FILENO);
    kelvora_device_info_t before = node_->dev_info;
    change_gpu(0, [](DeviceConfig &d) { d.refuse_get = true; });
    EXPECT_EQ(update_node(), -1);
    EXPECT_EQ(memcmp(&before, &node_->dev_info, sizeof before), 0);
    EXPECT_EQ(broker_.getInstance(gpu_path("01:00.0")).rc, CMPI_RC_OK);
    EXPECT_EQ(enumerated_vf_count(), 1u);
}

// The outside read answers late with the record from before the change; the
// change waits for the GPU's turn, so the record it read lands last.
TEST_F(ExportedRecordRefresh, AnOutsideReadFromBeforeAChangeNeverOverwritesIt)
{
    FdCapture err(STDERR_FILENO);
    change_gpu(0, [](DeviceConfig &d) { d.hold_get_reply = true; });
    host_.clear_events();
    std::future<int> outside = std::async(std::launch::async, [this] { return update_node(); });
    await_held(0, IOCTL_GET_DEVICE_INFO);
    std::future<Outcome> change = std::async(std::launch::async, [this] {
        return broker_.getInstance(gpu_path("01:00.0"), PropertyList{{"5"}});
    });
    // Time for a change that does not wait for the outside read to land first.
    change.wait_for(std::chrono::milliseconds(100));
    host_.release(0);
    EXPECT_EQ(outside.get(), 0);
    EXPECT_EQ(change.get().rc, CMPI_RC_OK);

    std::vector<unsigned long> order;
    for (const vmgfxsim::Event &event : vmgfxsim::requests(driver_events(), 0))
        order.push_back(event.request);
    EXPECT_EQ(order, (std::vector<unsigned long>{IOCTL_GET_DEVICE_INFO, IOCTL_SET_GPU_CONF,
                                                 IOCTL_GET_DEVICE_INFO}));
    EXPECT_EQ(enumerated_vf_count(), 5u);
}

// The outside discovery's read of vmgfx32 answers late, with the record from
// before a change: the change's request 9 goes on, its re-read waits for the
// read in the driver, so the change's record is the later one and stays.
TEST_F(ExportedRecordRefresh, AnOutsideDiscoveryNeverListsARecordOlderThanAChange)
{
    FdCapture err(STDERR_FILENO);
    change_gpu(0, [](DeviceConfig &d) { d.hold_get_reply = true; });
    using Discover = int (*)(kelvora_cim_dev_list_t *);
    auto discover = reinterpret_cast<Discover>(exported("enum_device"));
    std::future<int> outside =
        std::async(std::launch::async, [&] { return discover(device_list()); });
    await_held(0, IOCTL_GET_DEVICE_INFO);
    std::future<Outcome> change = std::async(std::launch::async, [this] {
        return broker_.getInstance(gpu_path("01:00.0"), PropertyList{{"5"}});
    });
    while (vmgfxsim::requests(driver_events(), 0).empty() ||
           vmgfxsim::requests(driver_events(), 0).back().request != IOCTL_SET_GPU_CONF)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the change's re-read overlapped the read in the driver";
    host_.release(0);
    EXPECT_EQ(outside.get(), 0);
    EXPECT_EQ(change.get().rc, CMPI_RC_OK);

    EXPECT_EQ(device_list()->node_cnt, 1u);
    Outcome all = broker_.enumerateInstances(class_path());
    ASSERT_EQ(all.instances.size(), 1u);
    EXPECT_EQ(all.instances[0].find("vfnum")->uint, 5u);
}

// Discovery into the served list, as an outside caller may run it, while
// GetInstance looks GPUs up on another thread.
TEST_F(ProviderTest, AnOutsideDiscoveryIntoTheServedListIsListedAtOnce)
{
    add_gpu(0, "01:00.0", 1);
    load();
    add_gpu(2, "03:00.0", 2);
    FdCapture err(STDERR_FILENO);
    std::atomic<bool> stop{false};
    std::thread lookups([&] {
        while (!stop)
            broker_.getInstance(gpu_path("03:00.0"));
    });
    using Discover = int (*)(kelvora_cim_dev_list_t *);
    EXPECT_EQ(reinterpret_cast<Discover>(exported("enum_device"))(device_list()), 0);
    stop = true;
    lookups.join();

    // vmgfx32, listed already, is not listed twice.
    EXPECT_EQ(device_list()->node_cnt, 2u);
    EXPECT_EQ(addresses_of(broker_.enumerateInstances(class_path())),
              (std::vector<std::string>{"01:00.0", "03:00.0"}));
    EXPECT_EQ(broker_.enumerateInstanceNames(class_path()).paths.size(), 2u);
    EXPECT_EQ(broker_.getInstance(gpu_path("03:00.0")).rc, CMPI_RC_OK);
}

// Eight changes on one GPU: the first held in the driver, seven queued behind
// it, each started on a list of its own (every request rediscovers first).
class QueuedChanges : public ProviderTest
{
  protected:
    static constexpr int kChanges = 8;

    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, "01:00.0", 1);
        setenv("KELVORA_REFRESH_SECONDS", "0", 1);
        load();
        host_.clear_events();
        hold(0, IOCTL_SET_GPU_CONF);
        for (int k = 0; k < kChanges; ++k) {
            changes_.push_back(std::async(std::launch::async, [this, k] {
                return broker_.getInstance(gpu_path("01:00.0"),
                                           PropertyList{{std::to_string(k + 2)}});
            }));
            await_rediscoveries(k + 1);
        }
        await_held(0, IOCTL_SET_GPU_CONF);
        clear_logged_lines();
    }

    // Returns once `count` rediscoveries have probed the last device file, or
    // after a while: a request that came while the one before still installed
    // its list is served from that list instead, which only makes the case
    // milder.
    void await_rediscoveries(int count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            int probes = 0;
            for (const vmgfxsim::Event &event : driver_events())
                probes += event.kind == vmgfxsim::Event::Open && event.path == device_path(7);
            if (probes >= count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void finish_changes()
    {
        host_.release(0);
        for (std::future<Outcome> &change : changes_)
            EXPECT_EQ(change.get().rc, CMPI_RC_OK);
        changes_.clear();
    }

    void TearDown() override
    {
        if (!changes_.empty()) {
            host_.release(0);
            for (std::future<Outcome> &change : changes_)
                change.wait();
        }
        unsetenv("KELVORA_REFRESH_SECONDS");
        ProviderTest::TearDown();
    }

    std::vector<std::future<Outcome>> changes_;
    FdCapture err_{STDERR_FILENO};
};

TEST_F(QueuedChanges, AGpuAddedMeanwhileIsListedAtOnce)
{
    add_gpu(1, "02:00.0", 1);
    EXPECT_EQ(addresses_of(broker_.enumerateInstances(class_path())),
              (std::vector<std::string>{"01:00.0", "02:00.0"}));
    finish_changes();
    EXPECT_EQ(addresses_of(broker_.enumerateInstances(class_path())),
              (std::vector<std::string>{"01:00.0", "02:00.0"}));
    for (const LoggedLine &line : logged_lines())
        EXPECT_EQ(line.text.find("could not be replaced"), std::string::npos) << line.text;
}

TEST_F(QueuedChanges, AReloadDoesNotWaitForThemNorHoldUpCleanup)
{
    add_gpu(1, "02:00.0", 1);
    std::future<bool> reload = std::async(
        std::launch::async, [this] { return broker_.load(kModulePath, "KelvoraCIM", nullptr); });
    ASSERT_EQ(reload.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the reload waited for the held changes";
    EXPECT_TRUE(reload.get());
    EXPECT_EQ(broker_.cleanup(false).rc, CMPI_RC_DO_NOT_UNLOAD); // the changes are inside
    finish_changes();
    EXPECT_EQ(addresses_of(broker_.enumerateInstances(class_path())),
              (std::vector<std::string>{"01:00.0", "02:00.0"}));
    EXPECT_EQ(broker_.cleanup(true).rc, CMPI_RC_OK);
    EXPECT_EQ(device_list(), nullptr);
}

TEST_F(ProviderTest, ReloadsAndRediscoveriesUnderLoadShowWholeListsOnly)
{
    const std::vector<std::string> addresses = {"01:00.0", "02:00.0", "03:00.0", "04:00.0"};
    for (int gpu = 0; gpu < 4; ++gpu)
        add_gpu(gpu, addresses[gpu], static_cast<uint32_t>(gpu * 100));
    setenv("KELVORA_REFRESH_SECONDS", "0", 1); // every request may rediscover
    load();

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    FdCapture err(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int r = 0; r < 6; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                Outcome all = broker_.enumerateInstances(class_path());
                if (all.rc != CMPI_RC_OK || addresses_of(all) != addresses)
                    ++bad;
                for (size_t gpu = 0; gpu < all.instances.size(); ++gpu) {
                    CMPIUint64 count = all.instances[gpu].find("vfnum")->uint;
                    if (count < gpu * 100 || count >= gpu * 100 + 100)
                        ++bad;
                }
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; !stop; i = (i + 1) % 100) {
                std::string count = std::to_string(c * 100 + i);
                if (broker_.getInstance(gpu_path(addresses[c]), PropertyList{{count}}).rc !=
                    CMPI_RC_OK)
                    ++bad;
            }
        });
    }
    for (int i = 0; i < 40; ++i)
        load(); // factory calls without cleanup, as a reload would
    stop = true;
    for (std::thread &t : threads)
        t.join();
    unsetenv("KELVORA_REFRESH_SECONDS");
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(broker_.cleanup(true).rc, CMPI_RC_OK);
    EXPECT_EQ(device_list(), nullptr);
}
