// Every ordering of a small set of events over two device files, each forced
// with the simulator's holds: a factory call's discovery reading both device
// files, a VF change on the GPU at the second one, and another tool's change
// and a hot swap at the driver there. After every event, what clients are
// told must follow three rules:
//   1. every list served reports, for each device file, the record of the
//      latest-begun read of it that has answered;
//   2. no client is answered a record older than one returned to a client
//      before it asked;
//   3. a change reaches the driver only at a device file listed with the GPU
//      it named when it is sent.
// A failure names its schedule; KELVORA_REPLAY_SCHEDULE="D1 C1 ..." runs that
// one alone (Interleavings.ReplayOne).
#include "provider_fixture.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <sstream>

using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

namespace
{

// D1: the discovery starts; its read of vmgfx32 reaches the driver.
// D2: that read answers; its read of vmgfx33 reaches the driver.
// D3: that read answers; the discovery's list is installed.
// C1: GetInstance 0a:00.0 ["5"] starts; request 9 reaches the driver (or the
//     change ends at once when 0a:00.0 is no longer listed).
// C2: request 9 is applied; the change's re-read reaches the driver.
// C3: the re-read answers; the change returns.
// T:  another tool sets the count of the GPU at vmgfx33 to 9.
// S:  the GPU at vmgfx33 is swapped for 0b:00.0 with 3 VFs.
// A read answers with the record as it was when it reached the driver; the
// discovery's second read and the change's re-read begin as the step before
// them ends, so no other event can come between.
enum class Step { D1, D2, D3, C1, C2, C3, T, S };

const char *const kStepNames[] = {"D1", "D2", "D3", "C1", "C2", "C3", "T", "S"};

using Schedule = std::vector<Step>;

std::string text_of(const Schedule &schedule)
{
    std::string text;
    for (Step step : schedule)
        text += (text.empty() ? "" : " ") + std::string(kStepNames[static_cast<int>(step)]);
    return text;
}

std::optional<Schedule> parsed(const std::string &text)
{
    Schedule schedule;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const auto *name = std::find_if(std::begin(kStepNames), std::end(kStepNames),
                                        [&](const char *n) { return word == n; });
        if (name == std::end(kStepNames))
            return std::nullopt;
        schedule.push_back(static_cast<Step>(name - std::begin(kStepNames)));
    }
    return schedule;
}

// Every order of the eight steps that keeps D1 < D2 < D3 and C1 < C2 < C3:
// 8! / (3! 3!) = 1120.
std::vector<Schedule> every_schedule()
{
    Schedule steps = {Step::D1, Step::D2, Step::D3, Step::C1, Step::C2, Step::C3, Step::T, Step::S};
    std::vector<Schedule> all;
    do {
        auto before = [&](Step a, Step b) {
            return std::find(steps.begin(), steps.end(), a) <
                   std::find(steps.begin(), steps.end(), b);
        };
        if (before(Step::D1, Step::D2) && before(Step::D2, Step::D3) &&
            before(Step::C1, Step::C2) && before(Step::C2, Step::C3))
            all.push_back(steps);
    } while (std::next_permutation(steps.begin(), steps.end()));
    return all;
}

constexpr int kShards = 16;

const ListedGpu kFirst = {"01:00.0", 1};
const ListedGpu kSecond = {"0a:00.0", 1};

// What the test knows of one device file: each record its driver has held,
// in order, and the latest-begun read of it that has answered.
struct DeviceModel {
    std::vector<ListedGpu> states;
    size_t landed_state = 0; // the state the latest-begun answered read saw
    uint64_t landed_read = 0;
    size_t newest_told = 0; // the newest state a client was answered

    // As the load leaves it: its read, number 1, saw `gpu`.
    static DeviceModel loaded_with(const ListedGpu &gpu) { return DeviceModel{{gpu}, 0, 1, 0}; }

    const ListedGpu &now() const { return states.back(); }
    void becomes(ListedGpu gpu) { states.push_back(std::move(gpu)); }
    // The position of a state in the history, or none.
    std::optional<size_t> state_of(const ListedGpu &gpu) const
    {
        for (size_t i = 0; i < states.size(); ++i)
            if (states[i] == gpu)
                return i;
        return std::nullopt;
    }
};

} // namespace

class Interleavings : public ProviderTest
{
  protected:
    // A read in flight in the test's model: its number in begin order and
    // the state it saw as it reached the driver.
    struct ModelRead {
        uint64_t begun;
        size_t state;
        Event held; // where the driver holds it
    };

    void run(const Schedule &schedule)
    {
        SCOPED_TRACE("schedule: " + text_of(schedule) + " (replay: KELVORA_REPLAY_SCHEDULE=\"" +
                     text_of(schedule) +
                     "\" provider_tests --gtest_filter=Interleavings.ReplayOne)");
        start_fresh();
        for (Step step : schedule) {
            SCOPED_TRACE(std::string("after ") + kStepNames[static_cast<int>(step)]);
            take(step);
            check_lists();
            if (HasFailure())
                break;
        }
        finish();
    }

    void TearDown() override
    {
        finish();
        ProviderTest::TearDown();
    }

  private:
    void start_fresh()
    {
        unsetenv("KELVORA_REFRESH_SECONDS"); // no request but the discovery reads the driver
        if (broker_.loaded())
            broker_.cleanup(true);
        host_.reset();
        add_gpu(0, kFirst.address, kFirst.vf_count);
        add_gpu(1, kSecond.address, kSecond.vf_count);
        ASSERT_TRUE(broker_.load(kModulePath, "KelvoraCIM", nullptr));
        devices_[0] = DeviceModel::loaded_with(kFirst);
        devices_[1] = DeviceModel::loaded_with(kSecond);
        reads_begun_ = 1;
        for (int index : {0, 1})
            change_gpu(index, [](DeviceConfig &d) { d.hold_get_replies = true; });
        change_gpu(1, [](DeviceConfig &d) { d.hold_set = true; });
        host_.clear_events();
        held_seen_ = 0;
        change_sent_ = false;
        change_asked_after_ = {0, 0};
    }

    void take(Step step)
    {
        switch (step) {
        case Step::D1:
            discovery_ = std::async(std::launch::async, [this] {
                return broker_.load(kModulePath, "KelvoraCIM", nullptr);
            });
            discovery_read_ = begin_read(0, &discovery_);
            break;
        case Step::D2:
            end_read(0, discovery_read_);
            discovery_read_ = begin_read(1, &discovery_);
            break;
        case Step::D3:
            end_read(1, discovery_read_);
            ASSERT_TRUE(ends(discovery_)) << "the factory call did not return";
            EXPECT_TRUE(discovery_.get());
            break;
        case Step::C1:
            change_asked_after_ = {devices_[0].newest_told, devices_[1].newest_told};
            change_ = std::async(std::launch::async, [this] {
                return broker_.getInstance(gpu_path(kSecond.address), PropertyList{{"5"}});
            });
            send_change();
            break;
        case Step::C2:
            if (change_sent_)
                apply_change();
            break;
        case Step::C3:
            if (change_sent_) {
                end_read(1, change_read_);
                return_change();
            }
            break;
        case Step::T:
            change_gpu(
                1, +[](DeviceConfig &d) { d.record.vfCount = 9; });
            devices_[1].becomes(ListedGpu{devices_[1].now().address, 9});
            break;
        case Step::S:
            change_gpu(
                1, +[](DeviceConfig &d) { d.record = vmgfxsim::make_record("0b:00.0", 3); });
            devices_[1].becomes(ListedGpu{"0b:00.0", 3});
            break;
        }
    }

    // A request 8 of an actor reaches the driver on the device and is held.
    template <typename Actor>
    std::optional<ModelRead> begin_read(int index, const std::future<Actor> *actor)
    {
        std::optional<Event> held = await_next_held(IOCTL_GET_DEVICE_INFO, actor);
        EXPECT_TRUE(held.has_value()) << "no read of " << device_path(index);
        if (!held)
            return std::nullopt;
        EXPECT_EQ(held->path, device_path(index));
        return ModelRead{++reads_begun_, devices_[index].states.size() - 1, *held};
    }

    // Lets the read answer; the step's next wait sees its actor move on.
    void end_read(int index, const std::optional<ModelRead> &read)
    {
        if (!read)
            return;
        host_.release_held(read->held);
        DeviceModel &device = devices_[index];
        if (read->begun > device.landed_read) {
            device.landed_read = read->begun;
            device.landed_state = read->state;
        }
    }

    void send_change()
    {
        std::optional<Event> held = await_next_held(IOCTL_SET_GPU_CONF, &change_);
        change_sent_ = held.has_value();
        const std::vector<ListedGpu> listed = served();
        if (change_sent_) {
            change_request_ = *held;
            // Rule 3: sent to the device file listed with the GPU it named.
            EXPECT_EQ(held->path, device_path(1));
            ASSERT_EQ(listed.size(), 2u);
            EXPECT_EQ(listed[1].address, kSecond.address) << "the change went to another GPU";
        } else {
            const Outcome outcome = change_.get();
            EXPECT_EQ(outcome.rc, CMPI_RC_ERR_NOT_FOUND);
            for (const ListedGpu &gpu : listed)
                EXPECT_NE(gpu.address, kSecond.address) << "refused while listed";
        }
        EXPECT_EQ(listed_of(devices_[1]).address == kSecond.address, change_sent_)
            << "the change should " << (change_sent_ ? "not " : "") << "have reached the driver";
    }

    void apply_change()
    {
        host_.release_held(change_request_);
        devices_[1].becomes(ListedGpu{devices_[1].now().address, 5});
        change_state_ = devices_[1].states.size() - 1;
        change_read_ = begin_read(1, &change_);
    }

    void return_change()
    {
        ASSERT_TRUE(ends(change_)) << "the change did not return";
        const Outcome outcome = change_.get();
        ASSERT_EQ(outcome.rc, CMPI_RC_OK);
        ASSERT_EQ(outcome.instances.size(), 1u);
        EXPECT_EQ(outcome.instances[0].find("pf_bdf")->text, kSecond.address);
        EXPECT_EQ(outcome.instances[0].find("vfnum")->uint, 5u);
        // Told of the state its own request 9 made (on the GPU the driver
        // had at that device file by then, whichever it was).
        told_of(1, devices_[1].states[change_state_], change_asked_after_[1]);
    }

    template <typename Actor> static bool ends(const std::future<Actor> &actor)
    {
        return actor.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    // The next Held event of this request on either device, once the actor
    // reaches the driver; none when the actor ended first.
    template <typename Actor>
    std::optional<Event> await_next_held(unsigned long request, const std::future<Actor> *actor)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<Event> events = driver_events();
            size_t held = 0;
            for (const Event &event : events) {
                if (event.kind != Event::Held)
                    continue;
                if (++held > held_seen_) {
                    held_seen_ = held;
                    EXPECT_EQ(event.request, request);
                    return event;
                }
            }
            if (actor->wait_for(std::chrono::microseconds(200)) == std::future_status::ready)
                return std::nullopt;
        }
        ADD_FAILURE() << "the request neither reached the driver nor ended";
        return std::nullopt;
    }

    std::vector<ListedGpu> served()
    {
        std::vector<ListedGpu> gpus;
        for (const testbroker::Instance &inst : broker_.enumerateInstances(class_path()).instances)
            gpus.push_back(
                {inst.find("pf_bdf")->text, static_cast<uint32_t>(inst.find("vfnum")->uint)});
        return gpus;
    }

    static const ListedGpu &listed_of(const DeviceModel &device)
    {
        return device.states[device.landed_state];
    }

    // Rule 2 for one record a client was told of: not older than any told
    // before the client asked.
    void told_of(int index, const ListedGpu &gpu, size_t newest_before_asking)
    {
        DeviceModel &device = devices_[index];
        const std::optional<size_t> state = device.state_of(gpu);
        ASSERT_TRUE(state.has_value()) << gpu << " was never at " << device_path(index);
        EXPECT_GE(*state, newest_before_asking) << gpu << " is older than a record told before";
        device.newest_told = std::max(device.newest_told, *state);
    }

    // Rule 1 on the served list, as enumerations and the exported list show
    // it, and rule 2 for the enumeration's answer.
    void check_lists()
    {
        const std::vector<ListedGpu> expected = {listed_of(devices_[0]), listed_of(devices_[1])};
        const size_t told_before[2] = {devices_[0].newest_told, devices_[1].newest_told};
        const std::vector<ListedGpu> listed = served();
        EXPECT_EQ(listed, expected);
        for (size_t i = 0; i < listed.size() && i < 2; ++i)
            told_of(static_cast<int>(i), listed[i], told_before[i]);
        EXPECT_EQ(exported_records(), expected) << "dev_list";
    }

    // The exported list's records, read between two calls that take the
    // module's records lock: the holds already keep every actor from writing
    // meanwhile, and the lock lets a race detector see that order too.
    std::vector<ListedGpu> exported_records()
    {
        using Find = kelvora_cim_dev_node_t *(*)(kelvora_cim_dev_list_t *, const char *);
        const auto take_records_lock = reinterpret_cast<Find>(exported("find_node_by_pf_bdf"));
        take_records_lock(nullptr, "");
        std::vector<ListedGpu> records;
        kelvora_cim_dev_list_t *list = device_list();
        for (kelvora_cim_dev_node_t *node = list->head.next; node != &list->tail;
             node = node->next) {
            char address[KELVORA_BDF_TEXT_SIZE];
            kelvora_pf_bdf_text(&node->dev_info, address);
            records.push_back({address, node->dev_info.vfCount});
        }
        take_records_lock(nullptr, "");
        return records;
    }

    // Lets every actor end, whatever became of the schedule.
    void finish()
    {
        for (int index : {0, 1})
            host_.release(index);
        if (discovery_.valid())
            discovery_.wait();
        if (change_.valid())
            change_.wait();
        discovery_ = {};
        change_ = {};
    }

    DeviceModel devices_[2];
    uint64_t reads_begun_ = 0;
    size_t held_seen_ = 0;
    std::future<bool> discovery_;
    std::future<Outcome> change_;
    std::optional<ModelRead> discovery_read_, change_read_;
    Event change_request_;
    bool change_sent_ = false;
    size_t change_state_ = 0;
    std::array<size_t, 2> change_asked_after_{};
    FdCapture err_{STDERR_FILENO};
};

class EverySchedule : public Interleavings, public ::testing::WithParamInterface<int>
{
};

TEST_P(EverySchedule, FollowsTheThreeRules)
{
    const std::vector<Schedule> all = every_schedule();
    ASSERT_EQ(all.size(), 1120u);
    for (size_t i = static_cast<size_t>(GetParam()); i < all.size(); i += kShards) {
        run(all[i]);
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Shard, EverySchedule, ::testing::Range(0, kShards));

TEST_F(Interleavings, ReplayOne)
{
    const char *text = getenv("KELVORA_REPLAY_SCHEDULE");
    if (text == nullptr)
        GTEST_SKIP() << "KELVORA_REPLAY_SCHEDULE names no schedule";
    const std::optional<Schedule> schedule = parsed(text);
    ASSERT_TRUE(schedule.has_value()) << "not a schedule: " << text;
    run(*schedule);
}
