// Load-to-cleanup cycles of the module (1000, or the count given as the
// argument): discovery, both enumerations, a retrieval, an accepted and a
// refused VF-count change, cleanup. Most cycles reuse one broker, as a broker
// process does across provider unloads; every 100th loads the module afresh
// with its own broker (dlopen, dlclose). ctest runs it under valgrind
// memcheck, which fails the run on any definitely or indirectly lost byte;
// the program itself fails when a result is wrong or the descriptor count
// differs at the end.
#include "provider_fixture.h"
#include "soak_support.h"

#include <cstdlib>

using testbroker::Broker;
using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;

namespace
{

constexpr int kDefaultCycles = 1000;
constexpr int kFreshBrokerEvery = 100;
constexpr int kFewestGpus = 3;
constexpr int kRefusingGpu = 0; // refuses every VF-count change
constexpr int kChangedGpu = 1;

std::string address_of(int index)
{
    return "0" + std::to_string(index + 1) + ":00.0";
}

// Devices 0..count-1 present with a fresh record, the rest absent, so
// discovery finds a different number of GPUs from cycle to cycle.
void present_gpus(vmgfxsim::Host &host, int count)
{
    for (int index = 0; index < KELVORA_DEVICE_COUNT; ++index) {
        if (index >= count) {
            host.remove(index);
            continue;
        }
        DeviceConfig gpu = vmgfxsim::present_device(vmgfxsim::make_record(address_of(index), 2));
        gpu.refuse_set = index == kRefusingGpu;
        host.set(index, gpu);
    }
}

bool reports_vfnum(const Outcome &outcome, CMPIUint32 vfnum)
{
    return outcome.ok() && outcome.instances.size() == 1 &&
           outcome.instances[0].find("vfnum") != nullptr &&
           outcome.instances[0].find("vfnum")->uint == vfnum;
}

// One cycle; what went wrong, or empty.
std::string run_cycle(Broker &broker, size_t gpus)
{
    std::string error;
    if (!broker.load(kModulePath, "KelvoraCIM", &error))
        return "load failed: " + error;
    const Outcome names = broker.enumerateInstanceNames(class_path());
    const Outcome all = broker.enumerateInstances(class_path());
    const Outcome one = broker.getInstance(gpu_path(address_of(kChangedGpu)));
    const Outcome changed =
        broker.getInstance(gpu_path(address_of(kChangedGpu)), PropertyList{{"4"}});
    const Outcome refused =
        broker.getInstance(gpu_path(address_of(kRefusingGpu)), PropertyList{{"5"}});
    const Outcome cleaned = broker.cleanup(true);
    if (!names.ok() || names.paths.size() != gpus)
        return "enumerateInstanceNames did not list every GPU";
    if (!all.ok() || all.instances.size() != gpus)
        return "enumerateInstances did not list every GPU";
    if (!reports_vfnum(one, 0))
        return "getInstance failed";
    if (!reports_vfnum(changed, 4))
        return "the accepted change was not reported";
    if (refused.rc != CMPI_RC_ERR_FAILED || !refused.instances.empty())
        return "the refused change was not reported as failed";
    if (!cleaned.ok())
        return "cleanup failed";
    return "";
}

long ioctl_count(const std::vector<vmgfxsim::Event> &events)
{
    long count = 0;
    for (const vmgfxsim::Event &event : events)
        count += event.kind == vmgfxsim::Event::Ioctl;
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    const int cycles = argc > 1 ? std::atoi(argv[1]) : kDefaultCycles;
    if (cycles <= 0) {
        fprintf(stderr, "usage: %s [CYCLES]\n", argv[0]);
        return 64;
    }
    vmgfxsim::Host host = vmgfxsim::Host::temporary();
    host.activate();

    Broker shared;
    std::string failure;
    long driver_calls = 0;
    int fresh_cycles = 0, before = 0, after = 0, cycle = 0;
    {
        SilencedConsole quiet;
        before = open_descriptor_count();
        for (; cycle < cycles && failure.empty(); ++cycle) {
            const int gpus = kFewestGpus + cycle % (KELVORA_DEVICE_COUNT - kFewestGpus + 1);
            present_gpus(host, gpus);
            if (cycle % kFreshBrokerEvery == kFreshBrokerEvery - 1) {
                shared.unload(); // so the fresh broker's dlopen really loads the file
                Broker fresh;
                failure = run_cycle(fresh, gpus);
                ++fresh_cycles;
            } else {
                failure = run_cycle(shared, gpus);
            }
            const std::vector<vmgfxsim::Event> events = host.events();
            driver_calls += ioctl_count(events);
            if (failure.empty() && !vmgfxsim::all_closed(events))
                failure = "a device descriptor was left open";
            host.clear_events();
        }
        shared.unload();
        after = open_descriptor_count();
    }
    host.remove_all();

    printf("leak check: %d cycles (load, 2 enumerations, get, change, refused change, cleanup) "
           "on %d-%d GPUs, %d with a fresh broker, %ld driver calls, descriptors before=%d "
           "after=%d\n",
           cycle, kFewestGpus, KELVORA_DEVICE_COUNT, fresh_cycles, driver_calls, before, after);
    if (!failure.empty()) {
        fprintf(stderr, "cycle %d: %s\n", cycle, failure.c_str());
        return 1;
    }
    if (before != after) {
        fprintf(stderr, "descriptors leaked: %d before, %d after\n", before, after);
        return 1;
    }
    return 0;
}
