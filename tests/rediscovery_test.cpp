// Opt-in rediscovery: with KELVORA_REFRESH_SECONDS set, requests report what
// the driver says now, without waiting for one another or tearing the list.
#include "provider_fixture.h"

#include <syslog.h>

#include <cstdlib>
#include <future>

using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

namespace
{

const char *const kRefreshEnv = "KELVORA_REFRESH_SECONDS";

struct Listed {
    std::string address;
    CMPIUint32 vf_count;
    bool operator==(const Listed &other) const
    {
        return address == other.address && vf_count == other.vf_count;
    }
};

std::ostream &operator<<(std::ostream &out, const Listed &gpu)
{
    return out << gpu.address << "=" << gpu.vf_count;
}

} // namespace

class Rediscovery : public ProviderTest
{
  protected:
    void TearDown() override
    {
        unsetenv(kRefreshEnv);
        ProviderTest::TearDown();
    }

    void load_with(const char *seconds)
    {
        setenv(kRefreshEnv, seconds, 1);
        load();
        clear_logged_lines();
        host_.clear_events();
    }

    std::vector<Listed> enumerated()
    {
        FdCapture err(STDERR_FILENO);
        std::vector<Listed> listed;
        for (const testbroker::Instance &inst : broker_.enumerateInstances(class_path()).instances)
            listed.push_back(
                {inst.find("pf_bdf")->text, static_cast<CMPIUint32>(inst.find("vfnum")->uint)});
        return listed;
    }

    void set_count(int index, uint32_t vf_count)
    {
        DeviceConfig device = host_.get(index);
        device.record.vfCount = vf_count;
        host_.set(index, device);
    }
};

TEST_F(Rediscovery, EveryRequestSeesTheDriverNowWithZeroSeconds)
{
    add_gpu(0, "01:00.0", 1);
    add_gpu(2, "03:00.0", 1);
    load_with("0");

    set_count(0, 6); // changed by another tool
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 6}, {"03:00.0", 1}}));

    add_gpu(1, "02:00.0", 2);
    host_.remove(2);
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 6}, {"02:00.0", 2}}));
    FdCapture err(STDERR_FILENO);
    EXPECT_EQ(broker_.getInstance(gpu_path("03:00.0")).rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(broker_.getInstance(gpu_path("02:00.0")).rc, CMPI_RC_OK);
}

// An hour, so that a slow machine cannot make the discovery stale meanwhile.
TEST_F(Rediscovery, ARecentDiscoveryIsServedAsItIs)
{
    add_gpu(0, "01:00.0", 1);
    load_with("3600");
    set_count(0, 6);
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 1}}));
    EXPECT_TRUE(driver_events().empty());
}

TEST_F(Rediscovery, ADiscoveryOlderThanTheSettingIsRenewed)
{
    add_gpu(0, "01:00.0", 1);
    load_with("1");
    set_count(0, 6);
    // Waits for the clock: the setting is in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 6}}));
}

TEST_F(Rediscovery, ADriverErrorStopsTheProbeAsAtLoad)
{
    add_gpu(0, "01:00.0", 1);
    add_gpu(2, "03:00.0", 1);
    add_gpu(3, "04:00.0", 1);
    load_with("0");
    change_gpu(2, [](DeviceConfig &d) { d.refuse_get = true; });
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 1}}));
    EXPECT_EQ(logged_lines(), (std::vector<LoggedLine>{{LOG_ERR, "Retrieve device_info error!"},
                                                       {LOG_ERR, "enum device failed"}}));
    EXPECT_FALSE(vmgfxsim::opened(driver_events(), 3));
}

TEST_F(Rediscovery, ReadersDoNotWaitForARediscoveryHeldInTheDriver)
{
    add_gpu(0, "01:00.0", 1);
    load_with("0");
    set_count(0, 4);
    hold(0, IOCTL_GET_DEVICE_INFO);
    std::future<std::vector<Listed>> rediscovering =
        std::async(std::launch::async, [this] { return enumerated(); });
    await_held(0, IOCTL_GET_DEVICE_INFO);

    // Served from the list before, while the rediscovery is in the driver.
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 1}}));
    {
        FdCapture err(STDERR_FILENO);
        EXPECT_EQ(broker_.getInstance(gpu_path("01:00.0")).rc, CMPI_RC_OK);
    }
    EXPECT_EQ(rediscovering.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    host_.release(0);
    EXPECT_EQ(rediscovering.get(), (std::vector<Listed>{{"01:00.0", 4}}));
}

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
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 1}}));

    host_.release(0);
    Outcome changed = change.get();
    EXPECT_EQ(changed.rc, CMPI_RC_OK);
    EXPECT_EQ(changed.instances.at(0).find("vfnum")->uint, 5u);
    // The next rediscovery reads the count the driver now reports.
    EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 5}}));
}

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
        EXPECT_EQ(enumerated(), (std::vector<Listed>{{"01:00.0", 1}})) << shown;
        FdCapture err(STDERR_FILENO);
        broker_.enumerateInstanceNames(class_path());
        broker_.getInstance(gpu_path("01:00.0"));
        EXPECT_TRUE(driver_events().empty()) << shown;
        set_count(0, 1);
        broker_.cleanup(true);
    }
}

TEST_F(Rediscovery, AMalformedSettingIsReportedOnceAtLoad)
{
    add_gpu(0, "01:00.0", 1);
    setenv(kRefreshEnv, "soon", 1);
    load();
    enumerated();
    EXPECT_EQ(logged_lines(),
              (std::vector<LoggedLine>{
                  {LOG_WARNING, "kelvora_cim: KELVORA_REFRESH_SECONDS is not a whole number of "
                                "seconds: GPUs are discovered only at load"},
                  load_record(1)}));
}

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
        if (!c.record.empty())
            expected.push_back({LOG_WARNING, c.record});
        expected.push_back(load_record(1));
        EXPECT_EQ(logged_lines(), expected) << "'" << c.setting << "'";
        broker_.cleanup(true);
    }
}
