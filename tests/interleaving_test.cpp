// Every ordering of a few actors on three device files, with the driver's own
// timing: each read arrives in the driver, the driver produces its record,
// and the read returns, each step forced with the simulator's holds
// (hold_get_steps). The actors: a reload, a rediscovery (a request with
// KELVORA_REFRESH_SECONDS=0 whose reads are held, so that the requests the
// test makes meanwhile are answered from the list in memory), a VF change,
// and at the driver two GPUs trading device files, a GPU arriving, one
// leaving and another tool's change. After every step, what clients are told
// must follow:
//   (a) no client is answered a record of a device file produced before one
//       already answered, nor leaves out a device file's GPU on the strength
//       of a read of it older than a record of it already answered; a read
//       that found the device file absent is an answer about it too;
//   (b) no enumeration lists one address twice, and every listed record is
//       one a read of that device file produced, published whole with the
//       list of a discovery that has ended, or by a change's re-read;
//   (c) a change's request 9 reaches only a device file whose latest record,
//       when the change looked its GPU up, names that GPU.
// The steps a schedule may take are those the module lets happen (a read
// that waits in the module has not reached the driver), tried depth first
// by replaying a prefix; adjacent steps that commute (one of them changes
// nothing a client sees, and they touch no common device file state, read
// turn or list) are tried in one order only. A failure prints its schedule;
// KELVORA_REPLAY_SCHEDULE="<scenario>: R C ..." runs that one alone
// (Interleavings.ReplayOne).
#include "provider_fixture.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

namespace
{

// R rediscovery, D reload, C change of 0a:00.0 to 5 VFs; at the driver: S the
// GPUs at vmgfx33 and vmgfx34 trade places, T another tool sets 9 VFs at
// vmgfx33, A a GPU arrives at vmgfx34, G the GPU at vmgfx34 goes. A schedule
// names the actor of each step; what the step is follows from the actor's
// state.
enum class Actor { R, D, C, S, T, A, G };
constexpr const char kActorLetters[] = "RDCSTAG";
constexpr int kDevices = 3; // vmgfx32..vmgfx34; the others stay absent

const char *const kChanged = "0a:00.0";
constexpr uint32_t kChangedTo = 5;

struct Scenario {
    const char *name;
    std::vector<Actor> actors; // in rank order (see independent())
    bool arrival;              // vmgfx34 starts absent
};

// Test listings name a scenario rather than dump its bytes.
void PrintTo(const Scenario &scenario, std::ostream *out)
{
    *out << scenario.name;
}

const Scenario kScenarios[] = {
    {"TradeRediscoveryChange", {Actor::R, Actor::C, Actor::S}, false},
    {"ToolRediscoveryChange", {Actor::R, Actor::C, Actor::T}, false},
    {"TradeReloadChange", {Actor::D, Actor::C, Actor::S}, false},
    {"ToolReloadChange", {Actor::D, Actor::C, Actor::T}, false},
    {"ArrivalReloadRediscovery", {Actor::R, Actor::D, Actor::A}, true},
    {"ArrivalTradeRediscovery", {Actor::R, Actor::A, Actor::S}, true},
    {"DepartureReloadRediscovery", {Actor::R, Actor::D, Actor::G}, false},
};

const Scenario *scenario_named(const std::string &name)
{
    for (const Scenario &scenario : kScenarios)
        if (name == scenario.name)
            return &scenario;
    return nullptr;
}

using Gpu = std::optional<ListedGpu>; // none: the device file is absent

// A step's footprint: what it reads and writes of the device files' states
// at the driver, their read turns, and the lists the module serves.
enum Resource : unsigned {
    kDriver = 0,                // + device: its record or presence
    kTurn = kDriver + kDevices, // + device: its read turn
    kMemory = kTurn + kDevices, // the served list and latest records
    kResources
};
struct Footprint {
    std::set<unsigned> reads, writes;
    void read(unsigned r) { reads.insert(r); }
    void write(unsigned r) { writes.insert(r); }
    void read_all(unsigned first)
    {
        for (int d = 0; d < kDevices; ++d)
            read(first + d);
    }
    void write_all(unsigned first)
    {
        for (int d = 0; d < kDevices; ++d)
            write(first + d);
    }
};

bool touches(const std::set<unsigned> &a, const std::set<unsigned> &b)
{
    for (unsigned r : a)
        if (b.count(r) != 0)
            return true;
    return false;
}

// Steps that commute: no common resource written by either.
bool independent(const Footprint &x, const Footprint &y)
{
    return !touches(x.writes, y.writes) && !touches(x.writes, y.reads) &&
           !touches(x.reads, y.writes);
}

struct Schedule {
    const Scenario *scenario = nullptr;
    std::vector<Actor> steps;
};

std::string letters(const std::vector<Actor> &steps)
{
    std::string text;
    for (Actor actor : steps)
        text += (text.empty() ? "" : " ") + std::string(1, kActorLetters[static_cast<int>(actor)]);
    return text;
}

std::optional<Schedule> parsed(const std::string &text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    Schedule schedule;
    schedule.scenario = scenario_named(text.substr(0, colon));
    if (schedule.scenario == nullptr)
        return std::nullopt;
    std::istringstream words(text.substr(colon + 1));
    for (std::string word; words >> word;) {
        const char *letter = strchr(kActorLetters, word[0]);
        if (word.size() != 1 || letter == nullptr)
            return std::nullopt;
        schedule.steps.push_back(static_cast<Actor>(letter - kActorLetters));
    }
    return schedule;
}

// A read in the driver: where it is held, and the record version it produced.
struct DriverRead {
    int device = 0;
    Event held;
    bool produced = false;
    size_t version = 0;
};

// One actor's progress as the test sees it.
struct ActorState {
    bool started = false, done = false;
    int next_device = 0;              // a discovery's next device file to read
    std::optional<DriverRead> read;   // its read in the driver
    std::optional<int> waiting;       // a read waiting in the module for that device file's turn
    std::optional<Event> change_held; // the change's request 9, held
    int change_device = -1;
    bool change_applied = false;
    std::future<bool> loaded;
    std::future<Outcome> answered;
};

} // namespace

class Interleavings : public ProviderTest
{
  protected:
    void TearDown() override
    {
        finish();
        ProviderTest::TearDown();
    }

    // Runs `forced`, then the first allowed step at each point; returns the
    // allowed steps at each depth (for the caller's depth-first search).
    std::vector<std::vector<Actor>> run(const Schedule &forced, std::vector<Actor> *taken,
                                        bool *redundant)
    {
        *redundant = false;
        start_fresh(*forced.scenario);
        std::vector<std::vector<Actor>> allowed_at;
        std::vector<Actor> enabled_before;
        std::optional<Actor> last;
        Footprint last_footprint;
        taken->clear();
        for (;;) {
            const std::vector<Actor> enabled = enabled_steps();
            if (enabled.empty())
                break;
            std::vector<Actor> allowed;
            for (Actor actor : enabled) {
                const bool commutes_back =
                    last && rank(actor) < rank(*last) &&
                    std::count(enabled_before.begin(), enabled_before.end(), actor) != 0 &&
                    independent(last_footprint, footprint(actor));
                if (!commutes_back)
                    allowed.push_back(actor);
            }
            const size_t depth = taken->size();
            // Every way on commutes with the last step: the schedules that
            // take those steps first cover this one.
            if (allowed.empty() && depth >= forced.steps.size()) {
                *redundant = true;
                break;
            }
            Actor next = depth < forced.steps.size() ? forced.steps[depth] : allowed.front();
            if (depth < forced.steps.size()) {
                if (std::count(enabled.begin(), enabled.end(), next) == 0) {
                    ADD_FAILURE() << "step " << depth + 1 << " of the schedule cannot be taken";
                    break;
                }
            }
            allowed_at.push_back(allowed);
            taken->push_back(next);
            SCOPED_TRACE("schedule " + text_of(forced.scenario, *taken) + " (replay: " +
                         "KELVORA_REPLAY_SCHEDULE=\"" + text_of(forced.scenario, *taken) +
                         "\" provider_tests --gtest_filter=Interleavings.ReplayOne)");
            last_footprint = footprint(next);
            last = next;
            enabled_before = enabled;
            take(next);
            if (!HasFailure() && answered_from_memory())
                check_enumeration();
            if (HasFailure())
                break;
        }
        finish();
        return allowed_at;
    }

    // Depth first over the allowed steps; returns the number of schedules.
    size_t explore(const Scenario &scenario)
    {
        Schedule next{&scenario, {}};
        size_t schedules = 0;
        for (;;) {
            std::vector<Actor> taken;
            bool redundant = false;
            const std::vector<std::vector<Actor>> allowed = run(next, &taken, &redundant);
            schedules += redundant ? 0 : 1;
            if (HasFailure())
                return schedules;
            size_t depth = taken.size();
            for (; depth > 0; --depth) {
                const std::vector<Actor> &choices = allowed[depth - 1];
                auto at = std::find(choices.begin(), choices.end(), taken[depth - 1]);
                if (at + 1 != choices.end()) {
                    next.steps.assign(taken.begin(), taken.begin() + depth - 1);
                    next.steps.push_back(*(at + 1));
                    break;
                }
            }
            if (depth == 0)
                return schedules;
        }
    }

    static std::string text_of(const Scenario *scenario, const std::vector<Actor> &steps)
    {
        return std::string(scenario->name) + ": " + letters(steps);
    }

  private:
    int rank(Actor actor) const
    {
        return static_cast<int>(
            std::find(scenario_->actors.begin(), scenario_->actors.end(), actor) -
            scenario_->actors.begin());
    }

    ActorState &state(Actor actor) { return actors_[static_cast<int>(actor)]; }
    bool in_scenario(Actor actor) const
    {
        return std::count(scenario_->actors.begin(), scenario_->actors.end(), actor) != 0;
    }
    bool discovery(Actor actor) const { return actor == Actor::R || actor == Actor::D; }
    bool rediscovering() { return in_scenario(Actor::R); }
    // Before the rediscovery begins and once it has answered, a request
    // would rediscover itself.
    bool answered_from_memory()
    {
        return !rediscovering() || (state(Actor::R).started && !state(Actor::R).done);
    }

    void start_fresh(const Scenario &scenario)
    {
        scenario_ = &scenario;
        if (broker_.loaded())
            broker_.cleanup(true);
        host_.reset();
        history_.assign(kDevices, {});
        set_gpu(0, ListedGpu{"01:00.0", 1});
        set_gpu(1, ListedGpu{kChanged, 1});
        set_gpu(2, scenario.arrival ? Gpu{} : Gpu{ListedGpu{"0b:00.0", 4}});
        if (rediscovering())
            setenv("KELVORA_REFRESH_SECONDS", "0", 1);
        else
            unsetenv("KELVORA_REFRESH_SECONDS");
        ASSERT_TRUE(broker_.load(kModulePath, "KelvoraCIM", nullptr));
        for (int d = 0; d < kDevices; ++d) {
            returned_[d] = {};
            found_absent_[d] = {};
            latest_[d] = 0;
            newest_told_[d] = 0;
            (history_[d].back() ? returned_ : found_absent_)[d].insert(0); // the load's probe
            published_[d] = returned_[d];
            published_absent_[d] = found_absent_[d];
        }
        for (int d = 0; d < kDevices; ++d)
            if (now(d))
                hold_requests(d);
        host_.clear_events();
        events_seen_ = 0;
        for (ActorState &actor : actors_)
            actor = ActorState{};
    }

    // The driver's state of a device file changes; the test keeps its history.
    void set_gpu(int device, const Gpu &gpu)
    {
        history_[device].push_back(gpu);
        if (!gpu) {
            host_.remove(device);
            return;
        }
        DeviceConfig config = host_.get(device);
        config.present = true;
        config.record = vmgfxsim::make_record(gpu->address, gpu->vf_count);
        host_.set(device, config);
    }

    void hold_requests(int device)
    {
        DeviceConfig config = host_.get(device);
        config.hold_get_steps = true;
        config.hold_set = true;
        host_.set(device, config);
    }

    const Gpu &now(int device) const { return history_[device].back(); }

    // The steps that can be taken now, in rank order.
    std::vector<Actor> enabled_steps()
    {
        std::vector<Actor> enabled;
        for (Actor actor : scenario_->actors)
            if (enabled_step(actor))
                enabled.push_back(actor);
        return enabled;
    }

    bool others_done(Actor actor)
    {
        for (Actor other : scenario_->actors)
            if (other != actor && !state(other).done)
                return false;
        return true;
    }

    bool enabled_step(Actor actor)
    {
        ActorState &a = state(actor);
        if (a.done)
            return false;
        if (actor == Actor::S && !(now(1) && now(2)))
            return false; // GPUs trade places once both are there
        // How the driver answers a read in it while its GPU goes is not known.
        if (actor == Actor::G && (!now(2) || read_in_driver(2)))
            return false;
        // While the rediscovery is in flight, no other request rediscovers:
        // it starts before them and installs its list last. A reload is no
        // request: it may begin first, and then go on alone.
        if (rediscovering() && actor != Actor::R && actor != Actor::D && !state(Actor::R).started)
            return false;
        // The rediscovery begins when its first read can reach the driver, so
        // that the test sees it has begun before it makes a request.
        if (actor == Actor::R && !a.started && read_in_driver(0))
            return false;
        if (!a.started)
            return true;
        if (actor == Actor::R && a.read && a.read->produced && last_device_read(a) &&
            !others_done(actor))
            return false;
        return a.read.has_value() || (actor == Actor::C && a.change_held && !a.change_applied);
    }

    // Whether the discovery's read in the driver is its last one.
    bool last_device_read(const ActorState &a)
    {
        for (int d = a.read->device + 1; d < kDevices; ++d)
            if (now(d))
                return false;
        return true;
    }

    Footprint footprint(Actor actor)
    {
        ActorState &a = state(actor);
        Footprint f;
        switch (actor) {
        case Actor::R:
        case Actor::D:
            if (a.read && !a.read->produced) {
                f.read(kDriver + a.read->device);
            } else { // it begins or returns a read, and may go on to the next ones
                f.write_all(kTurn);
                f.read_all(kDriver);
                f.write(kMemory);
            }
            break;
        case Actor::C:
            if (!a.started) {
                f.read(kMemory);
            } else if (!a.change_applied) {
                f.write(kDriver + a.change_device);
                f.write(kTurn + a.change_device);
            } else if (a.read && !a.read->produced) {
                f.read(kDriver + a.change_device);
            } else {
                f.write(kTurn + a.change_device);
                f.write(kMemory);
            }
            break;
        case Actor::S:
            f.write(kDriver + 1);
            f.write(kDriver + 2);
            break;
        case Actor::T:
            f.write(kDriver + 1);
            break;
        case Actor::A:
        case Actor::G:
            f.write(kDriver + 2);
            break;
        }
        return f;
    }

    void take(Actor actor)
    {
        take_step(actor);
        if (!HasFailure())
            settle();
    }

    void take_step(Actor actor)
    {
        ActorState &a = state(actor);
        switch (actor) {
        case Actor::R:
        case Actor::D:
            if (!a.started)
                start_discovery(actor);
            else if (!a.read->produced)
                produce(actor);
            else
                return_read(actor);
            break;
        case Actor::C:
            if (!a.started)
                start_change();
            else if (!a.change_applied)
                apply_change();
            else if (!a.read->produced)
                produce(actor);
            else
                return_read(actor);
            break;
        case Actor::S: {
            const Gpu at33 = now(1), at34 = now(2);
            set_gpu(1, ListedGpu{at34->address, 3});
            set_gpu(2, ListedGpu{at33->address, 2});
            a.started = a.done = true;
            break;
        }
        case Actor::T:
            set_gpu(1, ListedGpu{now(1)->address, 9});
            a.started = a.done = true;
            break;
        case Actor::A:
            set_gpu(2, ListedGpu{"0b:00.0", 4});
            hold_requests(2);
            a.started = a.done = true;
            break;
        case Actor::G:
            set_gpu(2, Gpu{});
            a.started = a.done = true;
            break;
        }
    }

    void start_discovery(Actor actor)
    {
        ActorState &a = state(actor);
        a.started = true;
        told_when_asked_ = newest_told_;
        if (actor == Actor::D)
            a.loaded = std::async(std::launch::async, [this] {
                return broker_.load(kModulePath, "KelvoraCIM", nullptr);
            });
        else
            a.answered = std::async(std::launch::async,
                                    [this] { return broker_.enumerateInstances(class_path()); });
        begin_next_read(actor);
    }

    // The discovery goes on to its next present device file, or ends.
    void begin_next_read(Actor actor)
    {
        ActorState &a = state(actor);
        // The open of an absent device file fails at once: an answer too.
        for (; a.next_device < kDevices && !now(a.next_device); ++a.next_device)
            found_absent_[a.next_device].insert(history_[a.next_device].size() - 1);
        if (a.next_device == kDevices) {
            end_discovery(actor);
            return;
        }
        begin_read(actor, a.next_device++);
    }

    // A read begins; it reaches the driver (see settle()) unless another read
    // of that device file is there, then it waits in the module for its turn.
    void begin_read(Actor actor, int device) { state(actor).waiting = device; }

    bool read_in_driver(int device)
    {
        for (ActorState &other : actors_)
            if (other.read && other.read->device == device)
                return true;
        return false;
    }

    // Until every read that may reach the driver has.
    void settle()
    {
        for (;;) {
            bool expected = false;
            for (ActorState &a : actors_)
                expected = expected || (a.waiting && !read_in_driver(*a.waiting));
            if (!expected)
                return;
            if (!await_held([](const Event &) { return false; }, nullptr, true))
                return;
        }
    }

    bool known_read_fd(const Event &e)
    {
        for (ActorState &other : actors_)
            if (other.read && other.read->held.fd == e.fd && other.read->held.path == e.path)
                return true;
        return false;
    }

    // Until the driver has answered the request `held` reported; the events
    // read meanwhile are left for await_held().
    bool await_answered(const Event &held)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const Event &event : driver_events())
                if (event.kind == Event::Ioctl && event.fd == held.fd && event.path == held.path &&
                    event.request == held.request)
                    return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // A request 8 on a descriptor not seen before is the read that waits at
    // that device file; one the module should have kept waiting (another
    // read of it is in the driver) is taken as arrived all the same.
    bool take_arrival(const Event &event)
    {
        if (event.request != IOCTL_GET_DEVICE_INFO || known_read_fd(event))
            return false;
        for (ActorState &a : actors_) {
            if (a.waiting && device_path(*a.waiting) == event.path) {
                a.read = DriverRead{*a.waiting, event, false, 0};
                a.waiting.reset();
                return true;
            }
        }
        return false;
    }

    // The driver reads the record as it is now; the read is held again.
    void produce(Actor actor)
    {
        DriverRead &read = *state(actor).read;
        host_.release_held(read.held);
        std::optional<Event> again = await_held([&](const Event &e) {
            return e.request == IOCTL_GET_DEVICE_INFO && e.fd == read.held.fd &&
                   e.path == read.held.path;
        });
        ASSERT_TRUE(again) << "the read did not take its record";
        read.held = *again;
        read.produced = true;
        read.version = history_[read.device].size() - 1;
    }

    void return_read(Actor actor)
    {
        ActorState &a = state(actor);
        const DriverRead read = *a.read;
        a.read.reset();
        host_.release_held(read.held);
        if (history_[read.device][read.version])
            returned_[read.device].insert(read.version);
        latest_[read.device] = std::max(latest_[read.device], read.version);
        if (discovery(actor)) {
            begin_next_read(actor);
        } else {
            published_[read.device].insert(read.version);
            end_change();
        }
    }

    void end_discovery(Actor actor)
    {
        ActorState &a = state(actor);
        a.done = true;
        for (int d = 0; d < kDevices; ++d) {
            published_[d].insert(returned_[d].begin(), returned_[d].end());
            published_absent_[d].insert(found_absent_[d].begin(), found_absent_[d].end());
        }
        if (actor == Actor::D) {
            ASSERT_TRUE(ends(a.loaded)) << "the reload did not return";
            EXPECT_TRUE(a.loaded.get());
            return;
        }
        ASSERT_TRUE(ends(a.answered)) << "the rediscovery did not return";
        told_when_asked_ = newest_told_;
        judge_enumeration(a.answered.get(), "the rediscovery's own answer");
    }

    void start_change()
    {
        ActorState &a = state(Actor::C);
        a.started = true;
        a.answered = std::async(std::launch::async, [this] {
            return broker_.getInstance(gpu_path(kChanged), PropertyList{{"5"}});
        });
        std::optional<Event> held = await_held(
            [&](const Event &e) { return e.request == IOCTL_SET_GPU_CONF; }, &a.answered);
        if (!held) {
            a.done = true;
            ASSERT_TRUE(ends(a.answered));
            EXPECT_EQ(a.answered.get().rc, CMPI_RC_ERR_NOT_FOUND);
            return;
        }
        a.change_held = held;
        a.change_device = vmgfxsim::device_index(held->path);
        // (c): the device file's latest record names the GPU the change named.
        const Gpu &latest = history_[a.change_device][latest_[a.change_device]];
        EXPECT_TRUE(latest && latest->address == kChanged)
            << "request 9 for " << kChanged << " reached " << held->path
            << ", whose latest record is " << (latest ? latest->address : "no GPU");
    }

    void apply_change()
    {
        ActorState &a = state(Actor::C);
        host_.release_held(*a.change_held);
        a.change_applied = true;
        // Applied before any later step changes the device file.
        ASSERT_TRUE(await_answered(*a.change_held)) << "request 9 was not answered";
        set_gpu(a.change_device, ListedGpu{now(a.change_device)->address, kChangedTo});
        begin_read(Actor::C, a.change_device);
    }

    void end_change()
    {
        ActorState &a = state(Actor::C);
        a.done = true;
        ASSERT_TRUE(ends(a.answered)) << "the change did not return";
        const Outcome outcome = a.answered.get();
        EXPECT_EQ(outcome.rc, CMPI_RC_OK);
    }

    template <typename Result> static bool ends(const std::future<Result> &actor)
    {
        return actor.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    // The next Held event not seen before that `wanted` accepts, taking the
    // reads that arrive meanwhile; none when `actor` ended first, or (for a
    // `wanted` that accepts none) once a read arrived.
    template <typename Wanted>
    std::optional<Event> await_held(Wanted &&wanted, const std::future<Outcome> *actor = nullptr,
                                    bool settling = false)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<Event> events = driver_events();
            bool arrived = false;
            for (; events_seen_ < events.size(); ++events_seen_) {
                const Event &event = events[events_seen_];
                if (event.kind != Event::Held)
                    continue;
                if (wanted(event)) {
                    ++events_seen_;
                    return event;
                }
                if (take_arrival(event))
                    arrived = true;
                else
                    ADD_FAILURE() << "an unexpected request " << event.request
                                  << " reached the driver at " << event.path << " (fd " << event.fd
                                  << ", event " << events_seen_ + 1 << ")";
            }
            if (arrived && settling)
                return Event{};
            if (actor != nullptr &&
                actor->wait_for(std::chrono::microseconds(200)) == std::future_status::ready)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ADD_FAILURE() << "nothing reached the driver";
        return std::nullopt;
    }

    void check_enumeration()
    {
        told_when_asked_ = newest_told_;
        judge_enumeration(broker_.enumerateInstances(class_path()), "an enumeration");
    }

    // (a) and (b) for one enumeration's answer.
    void judge_enumeration(const Outcome &answer, const char *who)
    {
        SCOPED_TRACE(who);
        ASSERT_EQ(answer.rc, CMPI_RC_OK);
        std::set<std::string> addresses;
        bool listed[kDevices] = {};
        for (const testbroker::Instance &inst : answer.instances) {
            const ListedGpu gpu{inst.find("pf_bdf")->text,
                                static_cast<uint32_t>(inst.find("vfnum")->uint)};
            EXPECT_TRUE(addresses.insert(gpu.address).second) << gpu.address << " listed twice";
            std::optional<std::pair<int, size_t>> record = record_of(gpu);
            ASSERT_TRUE(record) << gpu
                                << " was not published: produced by no read of a discovery that"
                                   " ended, nor by a change's re-read";
            const auto [device, version] = *record;
            EXPECT_GE(version, told_when_asked_[device])
                << gpu << " of " << device_path(device)
                << " is older than what was answered of it before";
            newest_told_[device] = std::max(newest_told_[device], version);
            listed[device] = true;
        }
        for (int d = 0; d < kDevices; ++d)
            if (!listed[d])
                judge_left_out(d, addresses);
    }

    // (a) for a device file an answer does not list: a read of it no older
    // than what was answered of it before found it absent, or found a GPU
    // the answer lists at another device file (the earlier record of an
    // address is passed over). The absence counts as answered from then on.
    void judge_left_out(int device, const std::set<std::string> &addresses)
    {
        const size_t told = told_when_asked_[device];
        const auto absent = published_absent_[device].lower_bound(told);
        if (absent != published_absent_[device].end()) {
            newest_told_[device] = std::max(newest_told_[device], *absent);
            return;
        }
        for (auto v = published_[device].lower_bound(told); v != published_[device].end(); ++v)
            if (addresses.count(history_[device][*v]->address) != 0)
                return;
        const Gpu &before = history_[device][told];
        ADD_FAILURE() << device_path(device) << " is left out, though "
                      << (before ? "its record " : "its absence ") << told
                      << " was answered before and no read since found it absent";
    }

    // The device file and version of a listed record, among those reads
    // returned; the scenarios keep every record unique across device files.
    std::optional<std::pair<int, size_t>> record_of(const ListedGpu &gpu)
    {
        for (int d = 0; d < kDevices; ++d)
            for (size_t v : published_[d])
                if (history_[d][v] == gpu)
                    return std::make_pair(d, v);
        return std::nullopt;
    }

    // Lets every actor end, whatever became of the schedule.
    void finish()
    {
        for (int d = 0; d < kDevices; ++d)
            host_.release(d);
        for (ActorState &a : actors_) {
            if (a.loaded.valid())
                a.loaded.wait();
            if (a.answered.valid())
                a.answered.wait();
        }
        for (ActorState &a : actors_)
            a = ActorState{};
        unsetenv("KELVORA_REFRESH_SECONDS");
    }

    const Scenario *scenario_ = &kScenarios[0];
    std::vector<std::vector<Gpu>> history_;
    std::set<size_t> returned_[kDevices];
    // Records a served list may hold: a list published whole when a
    // discovery ended takes the latest of every read returned by then, and a
    // change's re-read rewrites its GPU's node at once.
    std::set<size_t> published_[kDevices];
    // Likewise the versions at which a read found a device file absent.
    std::set<size_t> found_absent_[kDevices], published_absent_[kDevices];
    size_t latest_[kDevices] = {};
    std::array<size_t, kDevices> newest_told_{}, told_when_asked_{};
    ActorState actors_[7];
    size_t events_seen_ = 0;
    FdCapture err_{STDERR_FILENO};
};

class EverySchedule : public Interleavings, public ::testing::WithParamInterface<Scenario>
{
};

TEST_P(EverySchedule, FollowsTheThreeRules)
{
    const size_t schedules = explore(GetParam());
    RecordProperty("schedules", static_cast<int>(schedules));
    std::printf("%s: %zu schedules\n", GetParam().name, schedules);
}

INSTANTIATE_TEST_SUITE_P(Scenario, EverySchedule, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Interleavings, ReplayOne)
{
    const char *text = getenv("KELVORA_REPLAY_SCHEDULE");
    if (text == nullptr)
        GTEST_SKIP() << "KELVORA_REPLAY_SCHEDULE names no schedule";
    const std::optional<Schedule> schedule = parsed(text);
    ASSERT_TRUE(schedule.has_value()) << "not a schedule: " << text;
    std::vector<Actor> taken;
    bool redundant = false;
    run(*schedule, &taken, &redundant);
}
