// Thirty-two broker threads for KELVORA_SOAK_SECONDS (default 5) on eight
// GPUs that behave differently: two plain, two refusing every change, two
// accepting changes but failing the refresh after them, two answering
// changes slowly. Every reported value must be one the driver gave, every
// change must end as the driver decided, and once the threads stop each
// GPU's record must be the driver's last word.
#include "provider_fixture.h"
#include "soak_support.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using testbroker::Instance;
using testbroker::Outcome;
using testbroker::Path;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;

namespace
{

// Runs random enumerations, retrievals and count changes from many threads through one broker, and
// judges each reply by a fixed table saying how each GPU behaves. SetUp writes the table to the
// simulated host and loads the module, and only then makes some refreshes fail. Each thread marks
// a count as asked before sending it, so another thread that sees the count can tell it from a
// corrupt one. Bad replies are collected as text and reported after the threads have joined, when
// the module's counts are also compared with the driver's records.
enum class Behaviour { Plain, RefusesChange, FailsRefresh, Slow };

// The address is expected back both as the device_id key and as pf_bdf; the delay applies to
// changes only.
struct SoakGpu {
    const char *address;
    Behaviour behaviour;
    unsigned change_delay_ms;
};

// The position in this table is the device index, and enumerations are expected to list the GPUs
// in the same order.
const SoakGpu kGpus[] = {
    {"01:00.0", Behaviour::Plain, 0},        {"02:00.0", Behaviour::RefusesChange, 0},
    {"03:00.0", Behaviour::FailsRefresh, 0}, {"04:00.0", Behaviour::Slow, 50},
    {"05:00.0", Behaviour::Plain, 0},        {"06:00.0", Behaviour::RefusesChange, 0},
    {"81:00.0", Behaviour::FailsRefresh, 0}, {"82:00.0", Behaviour::Slow, 150},
};
constexpr int kGpuCount = KELVORA_DEVICE_COUNT;
static_assert(sizeof kGpus / sizeof kGpus[0] == kGpuCount, "one entry per device file");

constexpr int kThreads = 32;
// Changes on the slow GPUs come from these threads only, so the others are
// not all parked behind a slow GPU's change lock.
constexpr int kSlowChangers = 4;

// Each GPU only ever holds counts from its own range (its initial count is
// the range's first), so a count from a neighbour's record stands out.
constexpr CMPIUint32 kRangeWidth = 1000;

CMPIUint32 initial_count(int gpu)
{
    // GPU 3 starts at 3000 and owns 3000 to 3999; GPU 0 starts at 0.
    return static_cast<CMPIUint32>(gpu) * kRangeWidth;
}

bool accepts_changes(int gpu)
{
    // FailsRefresh counts as accepting: the driver takes the change and the reply must succeed,
    // although the refresh after it fails.
    return kGpus[gpu].behaviour != Behaviour::RefusesChange;
}

bool refreshes_after_change(int gpu)
{
    // On the other GPUs enumerations must go on reporting the initial count, either because
    // nothing changed or because the new record could not be read back.
    return kGpus[gpu].behaviour == Behaviour::Plain || kGpus[gpu].behaviour == Behaviour::Slow;
}

int soak_seconds()
{
    const char *text = getenv("KELVORA_SOAK_SECONDS");
    const int seconds = text != nullptr ? atoi(text) : 0;
    // Unset, non-numeric, zero and negative values all end up as 5 seconds.
    return seconds > 0 ? seconds : 5;
}

// Findings from the broker threads, kept until the console is back.
class Findings
{
  public:
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The count keeps rising past the limit, but only the first 20 texts are stored, so a
        // fault that repeats on every request cannot grow the report without bound.
        if (++count_ <= kKept)
            first_ << "  " << what << "\n";
    }
    long count() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    std::string first() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return first_.str();
    }

  private:
    static constexpr long kKept = 20;
    // Mutable so that the const readers can lock it too.
    mutable std::mutex lock_;
    long count_ = 0;
    std::ostringstream first_;
};

// Atomics, because all broker threads add to these without a lock. The per-GPU array lets the test
// show that no changeable GPU was left out.
struct Tally {
    std::atomic<long> enumerations{0}, gets{0}, changes{0}, accepted{0}, refused{0};
    std::array<std::atomic<long>, kGpuCount> accepted_on{};
};

} // namespace

class Soak : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        for (int gpu = 0; gpu < kGpuCount; ++gpu) {
            DeviceConfig device = vmgfxsim::present_device(
                vmgfxsim::make_record(kGpus[gpu].address, initial_count(gpu)));
            device.refuse_set = kGpus[gpu].behaviour == Behaviour::RefusesChange;
            device.set_delay_ms = kGpus[gpu].change_delay_ms;
            host_.set(gpu, device);
        }
        // Discovery has to see every device answering, so the load comes after the whole table is
        // written and before any refresh is made to fail.
        load();
        // Only now: discovery stops at a device refusing request 8.
        for (int gpu = 0; gpu < kGpuCount; ++gpu) {
            if (kGpus[gpu].behaviour == Behaviour::FailsRefresh)
                change_gpu(gpu, [](DeviceConfig &device) { device.refuse_get = true; });
        }
    }

    // Runs the broker threads for the given time, emptying the driver's
    // event log now and then so it does not fill the disk.
    void run_threads(int seconds)
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // The thread number is captured by value because the loop goes on changing it. The stop
        // flag is captured by reference, which holds because the threads are joined before this
        // method returns.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([this, t, &stop] { broker_thread(t, stop); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            host_.clear_events();
        }
        // Threads look at the flag only between requests, so each join may first wait for a
        // request in progress, such as a change on a slow GPU.
        stop = true;
        for (std::thread &thread : threads)
            thread.join();
    }

    void broker_thread(int t, const std::atomic<bool> &stop)
    {
        // Seeding with the thread number gives each thread its own sequence, the same in every
        // run; only the interleaving differs.
        std::mt19937 random(static_cast<unsigned>(t));
        while (!stop) {
            // Out of ten draws, five enumerate, two retrieve and three (7 to 9) request a change.
            switch (random() % 10) {
            case 0:
            case 1:
                enumerate_names();
                break;
            case 2:
            case 3:
                enumerate_instances(std::nullopt);
                break;
            case 4:
                enumerate_instances(PropertyList{{"vfnum"}});
                break;
            case 5:
                get(random() % kGpuCount, std::nullopt);
                break;
            case 6:
                get(random() % kGpuCount, PropertyList{{"pf_bdf", "vfnum"}});
                break;
            default:
                change(change_target(t, random), random);
            }
        }
    }

    static int change_target(int t, std::mt19937 &random)
    {
        std::vector<int> targets;
        for (int gpu = 0; gpu < kGpuCount; ++gpu) {
            // Keeps a GPU when "is slow" and "is a slow changer" agree: thread 2 gets GPUs 3 and
            // 7, thread 9 the other six.
            if ((kGpus[gpu].behaviour == Behaviour::Slow) == (t < kSlowChangers))
                targets.push_back(gpu);
        }
        // The table needs at least one slow and one other GPU, or a thread would have an empty
        // list and divide by zero here.
        return targets[random() % targets.size()];
    }

    void enumerate_names()
    {
        ++tally_.enumerations;
        const Outcome names = broker_.enumerateInstanceNames(class_path());
        // The size is checked first because the loop below indexes one path per GPU.
        if (!names.ok() || names.paths.size() != kGpuCount)
            return report("enumerateInstanceNames", names);
        for (int gpu = 0; gpu < kGpuCount; ++gpu)
            check_path(names.paths[gpu], gpu, "enumerateInstanceNames");
    }

    void enumerate_instances(const PropertyList &properties)
    {
        ++tally_.enumerations;
        const Outcome all = broker_.enumerateInstances(class_path(), properties);
        if (!all.ok() || all.instances.size() != kGpuCount)
            return report("enumerateInstances", all);
        // The only list passed here names vfnum alone, so with a list pf_bdf must be absent, not
        // merely optional.
        const bool with_pf_bdf = !properties.has_value();
        for (int gpu = 0; gpu < kGpuCount; ++gpu) {
            const Instance &inst = all.instances[gpu];
            check_path(inst.path, gpu, "enumerateInstances");
            check_pf_bdf(inst, gpu, with_pf_bdf, "enumerateInstances");
            const testbroker::Value *vfnum = inst.find("vfnum");
            if (vfnum == nullptr || vfnum->type != CMPI_uint32)
                findings_.add(std::string("enumerateInstances: no uint32 vfnum on ") +
                              kGpus[gpu].address);
            else if (!driver_could_report(gpu, static_cast<CMPIUint32>(vfnum->uint)))
                findings_.add(std::string("enumerateInstances: ") + kGpus[gpu].address +
                              " reported vfnum " + std::to_string(vfnum->uint) +
                              ", which its driver never gave");
        }
    }

    void get(int gpu, const PropertyList &properties)
    {
        ++tally_.gets;
        const Outcome one = broker_.getInstance(gpu_path(kGpus[gpu].address), properties);
        // A retrieval that asks for no count must report vfnum 0, whatever count the GPU holds.
        check_single_instance(one, gpu, 0, "getInstance");
    }

    void change(int gpu, std::mt19937 &random)
    {
        ++tally_.changes;
        // The offset runs from 1 to 999, so GPU 2 is asked for 2001 to 2999 and never for its
        // initial 2000. A record that differs from the initial count therefore proves that a
        // change took effect.
        const CMPIUint32 count = initial_count(gpu) + 1 + random() % (kRangeWidth - 1);
        asked_[gpu][count - initial_count(gpu)] = true; // before the driver can hold it
        // The count travels as decimal text in the first property list entry, which the module
        // reads as a change request.
        const Outcome changed = broker_.getInstance(gpu_path(kGpus[gpu].address),
                                                    PropertyList{{std::to_string(count)}});
        if (changed.ok()) {
            ++tally_.accepted;
            ++tally_.accepted_on[gpu];
        } else {
            ++tally_.refused;
        }
        // The reply must repeat the count asked for, even on a GPU whose refresh fails.
        if (accepts_changes(gpu))
            return check_single_instance(changed, gpu, count, "accepted change");
        if (changed.rc != CMPI_RC_ERR_FAILED || !changed.instances.empty())
            report(std::string("refused change on ") + kGpus[gpu].address, changed);
    }

    // The initial count, or for a GPU whose refresh works a count some
    // thread asked for.
    bool driver_could_report(int gpu, CMPIUint32 count) const
    {
        // Unsigned, so a count below the range wraps to a huge offset; the comparisons below
        // reject it before asked_ is indexed. On GPU 3, 3450 gives offset 450, while 2999 is
        // rejected.
        const CMPIUint32 offset = count - initial_count(gpu);
        if (count == initial_count(gpu))
            return true;
        return refreshes_after_change(gpu) && count > initial_count(gpu) && offset < kRangeWidth &&
               asked_[gpu][offset];
    }

    void check_single_instance(const Outcome &outcome, int gpu, CMPIUint32 vfnum,
                               const std::string &what)
    {
        // Returns early because the checks below read the first instance.
        if (!outcome.ok() || outcome.instances.size() != 1)
            return report(what + " on " + kGpus[gpu].address, outcome);
        const Instance &inst = outcome.instances[0];
        check_path(inst.path, gpu, what);
        check_pf_bdf(inst, gpu, true, what);
        const testbroker::Value *reported = inst.find("vfnum");
        if (reported == nullptr || reported->uint != vfnum)
            findings_.add(what + " on " + kGpus[gpu].address + ": vfnum " +
                          (reported ? reported->to_string() : "missing") + ", expected " +
                          std::to_string(vfnum));
    }

    void check_path(const Path &path, int gpu, const std::string &what)
    {
        const testbroker::Value *key = path.key("device_id");
        if (path.ns != kNamespace || path.classname != kClass || path.keys.size() != 1 ||
            key == nullptr || key->text != kGpus[gpu].address)
            findings_.add(what + ": path " + path.to_string() + " at position " +
                          std::to_string(gpu));
    }

    void check_pf_bdf(const Instance &inst, int gpu, bool expected, const std::string &what)
    {
        const testbroker::Value *pf_bdf = inst.find("pf_bdf");
        // When expected, the property must be present with the right address; otherwise it must
        // not be there at all.
        if (expected ? (pf_bdf == nullptr || pf_bdf->text != kGpus[gpu].address)
                     : pf_bdf != nullptr)
            findings_.add(what + ": pf_bdf " + (pf_bdf ? pf_bdf->to_string() : "missing") +
                          " for " + kGpus[gpu].address);
    }

    void report(const std::string &what, const Outcome &outcome)
    {
        findings_.add(what + ": " + testbroker::rc_name(outcome.rc) + ", " +
                      std::to_string(outcome.paths.size()) + " paths, " +
                      std::to_string(outcome.instances.size()) + " instances");
    }

    // What an enumeration reports for each GPU now.
    std::vector<CMPIUint32> enumerated_counts()
    {
        std::vector<CMPIUint32> counts;
        for (const Instance &inst : broker_.enumerateInstances(class_path()).instances)
            counts.push_back(static_cast<CMPIUint32>(inst.find("vfnum")->uint));
        return counts;
    }

    // Indexed by GPU and offset from its initial count. Flags are only ever set, so a count stays
    // acceptable after later changes replace it.
    std::atomic<bool> asked_[kGpuCount][kRangeWidth] = {};
    Tally tally_;
    Findings findings_;
};

TEST_F(Soak, ManyThreadsSeeOnlyWhatTheDriverGaveAndChangesEndAsItDecided)
{
    const int seconds = soak_seconds();
    int descriptors_before = 0, descriptors_after = 0;
    std::vector<CMPIUint32> final_counts;
    {
        SilencedConsole quiet;
        // Taken after the console is silenced and compared with a count taken before it is
        // restored, so the descriptors the silencer holds appear in both.
        descriptors_before = open_descriptor_count();
        run_threads(seconds);
        // The threads have joined, so no change can slip in between this enumeration and the
        // reading of the driver's records.
        final_counts = enumerated_counts();
        descriptors_after = open_descriptor_count();
    }

    const long operations = tally_.enumerations + tally_.gets + tally_.changes;
    const std::string verdict =
        findings_.count() == 0 ? "no bad value" : std::to_string(findings_.count()) + " bad values";
    printf("soak: %d threads, %d s, %ld operations (%ld enumerations, %ld gets, %ld changes: "
           "%ld accepted, %ld refused), %d GPUs, %s\n",
           kThreads, seconds, operations, tally_.enumerations.load(), tally_.gets.load(),
           tally_.changes.load(), tally_.accepted.load(), tally_.refused.load(), kGpuCount,
           verdict.c_str());
    EXPECT_EQ(findings_.count(), 0) << findings_.first();
    EXPECT_EQ(descriptors_after, descriptors_before);

    // An assertion rather than an expectation, since the loop indexes this vector by GPU.
    ASSERT_EQ(final_counts.size(), static_cast<size_t>(kGpuCount));
    for (int gpu = 0; gpu < kGpuCount; ++gpu) {
        SCOPED_TRACE(kGpus[gpu].address);
        const CMPIUint32 driver_count = host_.get(gpu).record.vfCount;
        if (accepts_changes(gpu)) {
            EXPECT_GT(tally_.accepted_on[gpu], 0) << "the soak never changed this GPU";
        }
        if (refreshes_after_change(gpu)) {
            EXPECT_EQ(final_counts[gpu], driver_count);
        } else {
            // If GPU 2 last accepted 2450, the module must still say 2000 while the driver holds
            // 2450; on GPU 1 both must say 1000.
            EXPECT_EQ(final_counts[gpu], initial_count(gpu));
            // The driver kept what it accepted although the refresh failed,
            // and kept nothing it refused.
            EXPECT_EQ(driver_count != initial_count(gpu), accepts_changes(gpu));
        }
    }
}
