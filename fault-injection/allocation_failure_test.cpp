// Every allocation the module makes while loading, enumerating, getting and
// changing a VF count, failed one at a time: each run must finish without a
// crash, with statuses that match what the failed block was for, and with
// no module block left once the provider is cleaned up.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "module_allocations.h"
#include "module_symbol.h"
#include "syslog_capture.h"
#include "test_broker.h"
#include "vmgfx_sim.h"

#include "drv_operation.h"

using testbroker::Outcome;
using testbroker::PropertyList;

namespace
{

const std::string kModulePath = KELVORA_MODULE_PATH;

struct Gpu {
    int index;
    const char *pf_bdf;
};
const std::vector<Gpu> kGpus = {{0, "01:00.0"}, {3, "3b:00.0"}, {5, "af:00.0"}};

testbroker::Path class_path()
{
    testbroker::Path path;
    path.ns = "kelvora/cimv2";
    path.classname = "KELVORA_CIM";
    return path;
}

testbroker::Path gpu_path(const std::string &pf_bdf)
{
    testbroker::Path path = class_path();
    path.keys.emplace_back("device_id", testbroker::Value::chars(pf_bdf));
    return path;
}

// What one scenario run saw: statuses per operation and the module
// allocation count at the end of each phase.
struct ScenarioRun {
    bool loaded = false;
    std::vector<vmgfxsim::Event> load_events;
    Outcome names;
    Outcome instances;
    std::vector<Outcome> gets;    // per kGpus entry, no property list
    std::vector<Outcome> changes; // per kGpus entry, asking for 4 VFs
    Outcome cleanup;
    int outstanding_after_load = 0;
    int outstanding_after_cleanup = 0;
    int made_by_load = 0, made_by_enumerate = 0, made_by_get = 0, made_by_change = 0;
    size_t failed_size = 0;
};

class AllocationFailure : public ::testing::Test
{
  protected:
    // The broker of each run dlcloses the module; this reference keeps it at
    // one address so the watched range stays valid.
    static void SetUpTestSuite()
    {
        module_ = dlopen(kModulePath.c_str(), RTLD_NOW);
        ASSERT_NE(module_, nullptr) << dlerror();
        ASSERT_TRUE(faultinjection::watch_module(kModulePath));
    }
    static void TearDownTestSuite()
    {
        if (module_ != nullptr)
            dlclose(module_);
    }

    void SetUp() override { host_.activate(); }
    void TearDown() override { host_.remove_all(); }

    void add_gpus()
    {
        host_.reset();
        for (const Gpu &gpu : kGpus)
            host_.set(gpu.index, vmgfxsim::present_device(vmgfxsim::make_record(gpu.pf_bdf, 1)));
    }

    // Load, enumerate names and instances, get and change every GPU, clean
    // up, with module allocation `fail_at` failing (-1: none).
    ScenarioRun run_scenario(int fail_at)
    {
        add_gpus();
        ScenarioRun run;
        testbroker::Broker broker;
        faultinjection::start_counting(fail_at);
        run.loaded = broker.load(kModulePath);
        run.made_by_load = faultinjection::allocations_made();
        run.outstanding_after_load = faultinjection::allocations_outstanding();
        run.load_events = host_.events();
        run.names = broker.enumerateInstanceNames(class_path());
        run.instances = broker.enumerateInstances(class_path());
        run.made_by_enumerate = faultinjection::allocations_made() - run.made_by_load;
        for (const Gpu &gpu : kGpus)
            run.gets.push_back(broker.getInstance(gpu_path(gpu.pf_bdf)));
        run.made_by_get =
            faultinjection::allocations_made() - run.made_by_load - run.made_by_enumerate;
        for (const Gpu &gpu : kGpus)
            run.changes.push_back(broker.getInstance(gpu_path(gpu.pf_bdf), PropertyList{{"4"}}));
        run.made_by_change = faultinjection::allocations_made() - run.made_by_load -
                             run.made_by_enumerate - run.made_by_get;
        run.cleanup = broker.cleanup(true);
        run.outstanding_after_cleanup = faultinjection::allocations_outstanding();
        run.failed_size = faultinjection::failed_size();
        return run;
    }

    static void *module_;
    vmgfxsim::Host host_ = vmgfxsim::Host::temporary();
};

void *AllocationFailure::module_ = nullptr;

int total_made(const ScenarioRun &run)
{
    return run.made_by_load + run.made_by_enumerate + run.made_by_get + run.made_by_change;
}

std::vector<std::string> key_texts(const Outcome &outcome)
{
    std::vector<std::string> keys;
    for (const testbroker::Path &path : outcome.paths)
        keys.push_back(path.key("device_id")->text);
    for (const testbroker::Instance &inst : outcome.instances)
        keys.push_back(inst.path.key("device_id")->text);
    return keys;
}

// The device paths discovery never opened: a node that could not be had
// means its device is skipped unprobed.
std::vector<int> unprobed_devices(const std::vector<vmgfxsim::Event> &events)
{
    std::vector<int> unprobed;
    for (int index = 0; index < KELVORA_DEVICE_COUNT; ++index) {
        if (!vmgfxsim::opened(events, index))
            unprobed.push_back(index);
    }
    return unprobed;
}

// Every GPU in `served` answers get and change; every other one is not found.
void expect_served(const ScenarioRun &run, const std::vector<Gpu> &served,
                   const std::string &context)
{
    std::vector<std::string> expected_keys;
    for (const Gpu &gpu : served)
        expected_keys.push_back(gpu.pf_bdf);
    for (const Outcome *listing : {&run.names, &run.instances}) {
        EXPECT_EQ(listing->rc, CMPI_RC_OK) << context;
        EXPECT_EQ(listing->done_count, 1) << context;
        EXPECT_EQ(key_texts(*listing), expected_keys) << context;
    }
    for (size_t i = 0; i < kGpus.size(); ++i) {
        const std::string gpu = kGpus[i].pf_bdf;
        bool is_served = false;
        for (const Gpu &s : served)
            is_served = is_served || gpu == s.pf_bdf;
        const CMPIrc expected = is_served ? CMPI_RC_OK : CMPI_RC_ERR_NOT_FOUND;
        EXPECT_EQ(run.gets[i].rc, expected) << context << ", get " << gpu;
        EXPECT_EQ(run.changes[i].rc, expected) << context << ", change " << gpu;
        if (is_served && run.changes[i].instances.size() == 1) {
            EXPECT_EQ(run.changes[i].instances[0].find("vfnum")->uint, 4u) << context;
        }
    }
}

std::vector<Gpu> gpus_except(int index)
{
    std::vector<Gpu> rest;
    for (const Gpu &gpu : kGpus) {
        if (gpu.index != index)
            rest.push_back(gpu);
    }
    return rest;
}

} // namespace

TEST_F(AllocationFailure, WithoutAFailureEveryGpuIsServedAndEveryBlockReturned)
{
    const ScenarioRun run = run_scenario(-1);
    ASSERT_TRUE(run.loaded);
    expect_served(run, kGpus, "no failure");
    EXPECT_GT(total_made(run), 0) << "the watch saw none of the module's allocations";
    // The list block, one node per GPU and the record serving the list stay;
    // nodes of absent devices go back.
    EXPECT_EQ(run.outstanding_after_load, 2 + static_cast<int>(kGpus.size()));
    EXPECT_EQ(run.cleanup.rc, CMPI_RC_OK);
    EXPECT_EQ(run.outstanding_after_cleanup, 0);
    EXPECT_EQ(run.failed_size, 0u);
}

TEST_F(AllocationFailure, EachModuleAllocationFailedAloneLeavesASensibleProvider)
{
    const ScenarioRun counted = run_scenario(-1);
    const int allocations = total_made(counted);
    ASSERT_GT(allocations, 0);
    int list_failures = 0, node_failures = 0, serving_failures = 0;
    for (int n = 0; n < allocations; ++n) {
        const std::string context = "allocation " + std::to_string(n) + " failing";
        const ScenarioRun run = run_scenario(n);
        ASSERT_NE(run.failed_size, 0u) << context << ": never reached";
        EXPECT_TRUE(run.loaded) << context;
        EXPECT_EQ(run.cleanup.rc, CMPI_RC_OK) << context;
        EXPECT_EQ(run.outstanding_after_cleanup, 0) << context << ": module blocks leaked";
        if (run.failed_size == sizeof(kelvora_cim_dev_list_t)) {
            ++list_failures;
            expect_served(run, {}, context + " (the list)");
            EXPECT_EQ(run.outstanding_after_load, 0) << context;
        } else if (run.failed_size == sizeof(kelvora_cim_dev_node_t)) {
            ++node_failures;
            const std::vector<int> unprobed = unprobed_devices(run.load_events);
            ASSERT_EQ(unprobed.size(), 1u) << context;
            const std::vector<Gpu> served = gpus_except(unprobed[0]);
            expect_served(run, served,
                          context + " (node of device " + std::to_string(unprobed[0]) + ")");
            EXPECT_EQ(run.outstanding_after_load, 2 + static_cast<int>(served.size())) << context;
        } else if (n == counted.made_by_load - 1) {
            // The last of the load: the record that would serve the list.
            ++serving_failures;
            expect_served(run, {}, context + " (the record serving the list)");
            EXPECT_EQ(run.outstanding_after_load, 0) << context;
        } else {
            ADD_FAILURE() << context << ": an allocation of " << run.failed_size
                          << " bytes, neither the list, a node nor the record serving it";
        }
    }
    printf("allocation failure: %d module allocations (load %d, enumerate %d, get %d, change "
           "%d), %d runs each failing one (list %d, node %d, serving record %d), no crash, no "
           "leak\n",
           allocations, counted.made_by_load, counted.made_by_enumerate, counted.made_by_get,
           counted.made_by_change, allocations, list_failures, node_failures, serving_failures);
}

// Without memory for a list the provider serves no GPU, but a request inside
// it is still a request: a stopping broker must not be told it may unload the
// module while one runs.
TEST_F(AllocationFailure, WithoutAListAStopStillWaitsForTheRequestsInside)
{
    add_gpus();
    testbroker::Broker broker;
    faultinjection::start_counting(0); // the list
    ASSERT_TRUE(broker.load(kModulePath));
    ASSERT_EQ(faultinjection::failed_size(), sizeof(kelvora_cim_dev_list_t));
    auto *flag = static_cast<volatile int *>(module_symbol_address(kModulePath, "waitDebug"));
    ASSERT_NE(flag, nullptr);

    setenv("WAIT_PROC", "", 1);
    std::future<Outcome> waiting =
        std::async(std::launch::async, [&] { return broker.enumerateInstances(class_path()); });
    while (__atomic_load_n(flag, __ATOMIC_SEQ_CST) == 0)
        std::this_thread::yield();
    EXPECT_EQ(broker.cleanup(false).rc, CMPI_RC_DO_NOT_UNLOAD);
    std::future<Outcome> stop =
        std::async(std::launch::async, [&] { return broker.cleanup(true); });
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the stop did not wait for the enumeration inside the provider";

    __atomic_store_n(flag, 0, __ATOMIC_SEQ_CST);
    EXPECT_EQ(waiting.get().rc, CMPI_RC_OK);
    unsetenv("WAIT_PROC");
    EXPECT_EQ(stop.get().rc, CMPI_RC_OK);
}

// A rediscovery without memory for its list keeps the list before, and does
// not count as done: the very next request tries again. A run of failures is
// reported once.
TEST_F(AllocationFailure, ARediscoveryWithoutAListIsTriedAgainAndReportedOncePerRun)
{
    add_gpus();
    setenv("KELVORA_REFRESH_SECONDS", "1", 1);
    testbroker::Broker broker;
    faultinjection::start_counting(-1);
    ASSERT_TRUE(broker.load(kModulePath));
    host_.set(1, vmgfxsim::present_device(vmgfxsim::make_record("02:00.0", 1))); // added
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));                // stale
    clear_logged_lines();
    const LoggedLine failed = {LOG_WARNING,
                               "kelvora_cim: rediscovery: the GPU list could not be replaced; "
                               "the previous one is served until a later request rediscovers"};

    for (int attempt = 0; attempt < 2; ++attempt) {
        faultinjection::start_counting(0); // the new list
        EXPECT_EQ(key_texts(broker.enumerateInstances(class_path())),
                  (std::vector<std::string>{"01:00.0", "3b:00.0", "af:00.0"}));
        // Attempted again at once, though the last try is less than a second ago.
        EXPECT_EQ(faultinjection::failed_size(), sizeof(kelvora_cim_dev_list_t))
            << "attempt " << attempt;
    }
    EXPECT_EQ(logged_lines(), std::vector<LoggedLine>{failed});

    faultinjection::start_counting(-1);
    EXPECT_EQ(key_texts(broker.enumerateInstances(class_path())),
              (std::vector<std::string>{"01:00.0", "02:00.0", "3b:00.0", "af:00.0"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    faultinjection::start_counting(0); // a new run of failures
    broker.enumerateInstances(class_path());
    EXPECT_EQ(logged_lines(), (std::vector<LoggedLine>{failed, failed}));

    unsetenv("KELVORA_REFRESH_SECONDS");
    faultinjection::start_counting(-1);
    EXPECT_EQ(broker.cleanup(true).rc, CMPI_RC_OK);
    EXPECT_EQ(faultinjection::allocations_outstanding(), 0);
}
