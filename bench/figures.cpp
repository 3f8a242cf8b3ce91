#include "figures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench_model.h"
#include "driver_calls.h"
#include "team.h"

namespace bench
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr int kCallsPerBlock = 16;
constexpr double kPhaseSeconds = 0.01;
constexpr int kScalingRounds = 30;
constexpr int kScalingRepetitions = 3;
constexpr int kLatencySamples = 20000;
constexpr unsigned kChangeDelayMs = 500;
constexpr int kForgetEventsEvery = 64;
// How long a held rediscovery may wait for its release, and how long its
// request may take to reach the driver.
constexpr std::chrono::seconds kHoldLimit{10};
constexpr std::chrono::seconds kReachDriverLimit{5};

const testbroker::Options kPlainOptions;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Event-log lines of request 8 carry the whole record; keep the file small.
void forget_driver_events()
{
    static int blocks = 0;
    if (++blocks % kForgetEventsEvery == 0)
        world().host().clear_events();
}

// The factory call again: the module reads its settings there.
bool reload_module()
{
    world().broker(Side::Module).cleanup(true);
    return world().load(Side::Module);
}

// For as long as it lives, the module rediscovers on every request.
class RefreshOnEveryRequest
{
  public:
    RefreshOnEveryRequest()
    {
        setenv(kRefreshSecondsEnv, "0", 1);
        if (!reload_module()) {
            unsetenv(kRefreshSecondsEnv);
            throw std::runtime_error("the module did not load with " +
                                     std::string(kRefreshSecondsEnv) + "=0");
        }
    }
    ~RefreshOnEveryRequest()
    {
        unsetenv(kRefreshSecondsEnv);
        reload_module(); // a failure shows in the next figure's results
    }
    RefreshOnEveryRequest(const RefreshOnEveryRequest &) = delete;
    RefreshOnEveryRequest &operator=(const RefreshOnEveryRequest &) = delete;
};

size_t count_record_reads(const std::vector<vmgfxsim::Event> &events)
{
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [](const vmgfxsim::Event &event) {
            return event.kind == vmgfxsim::Event::Ioctl && event.request == IOCTL_GET_DEVICE_INFO;
        }));
}

// Lines the simulator is still writing are skipped, not fatal.
std::vector<vmgfxsim::Event> driver_events()
{
    std::vector<size_t> partial_lines;
    return world().host().events(&partial_lines);
}

// --- 1 and 4: module against baseline, in alternating blocks ---------------

// Seconds one block of calls took, timed by the side itself so that set-up
// it needs stays outside.
using TimedBlock = std::function<double()>;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Each iteration times one block on each side, the first side alternating;
// a burst of noise from a neighbour lands on both sides of a pair alike, and
// the median of the pairs' ratios ignores the pairs it hit unevenly.
void measure_pairs(benchmark::State &state, const TimedBlock &module, const TimedBlock &baseline,
                   int calls_per_block)
{
    std::vector<double> module_times, baseline_times, ratios;
    bool module_first = true;
    for (auto _ : state) {
        double first = module_first ? module() : baseline();
        double second = module_first ? baseline() : module();
        double module_time = module_first ? first : second;
        double baseline_time = module_first ? second : first;
        module_times.push_back(module_time);
        baseline_times.push_back(baseline_time);
        ratios.push_back(module_time / baseline_time);
        module_first = !module_first;
    }
    state.counters[kModuleUs] = median(module_times) * 1e6 / calls_per_block;
    state.counters[kBaselineUs] = median(baseline_times) * 1e6 / calls_per_block;
    state.counters[kRatio] = median(ratios);
}

TimedBlock calls_on(Side side, const Operation *operation, int calls = kCallsPerBlock)
{
    return [side, operation, calls] {
        testbroker::Broker &broker = world().broker(side);
        forget_driver_events();
        Clock::time_point start = Clock::now();
        for (int i = 0; i < calls; ++i)
            benchmark::DoNotOptimize(operation->call(broker, kPlainOptions));
        return seconds_since(start);
    };
}

void overhead(benchmark::State &state, const Operation *operation)
{
    measure_pairs(state, calls_on(Side::Module, operation), calls_on(Side::Floor, operation),
                  kCallsPerBlock);
}

// --- 3: enumerations on 1, 2, 4, ... threads ---------------------------------

std::string counter_name(const char *what, Side side, int threads)
{
    return std::string(side_name(side)) + "_" + what + "@" + std::to_string(threads);
}

// Every round runs a phase for each thread count and side, the first side
// alternating; speedups are taken within a round, then the median over
// rounds.
void scaling(benchmark::State &state)
{
    const std::vector<int> counts = thread_counts();
    Team team(counts.back());
    std::map<std::pair<Side, int>, std::vector<double>> rates;
    bool module_first = true;
    for (auto _ : state) {
        const Side order[] = {module_first ? Side::Module : Side::Floor,
                              module_first ? Side::Floor : Side::Module};
        for (int threads : counts) {
            for (Side side : order)
                rates[{side, threads}].push_back(team.run_phase(side, threads, kPhaseSeconds));
        }
        module_first = !module_first;
    }
    for (Side side : kSides) {
        const std::vector<double> &single = rates[{side, 1}];
        for (int threads : counts) {
            const std::vector<double> &many = rates[{side, threads}];
            std::vector<double> speedups;
            for (size_t round = 0; round < many.size(); ++round)
                speedups.push_back(many[round] / single[round]);
            state.counters[rate_counter(side, threads)] = median(many);
            state.counters[speedup_counter(side, threads)] = median(speedups);
        }
    }
}

// --- 2: latencies while a VF change is held in the driver -------------------

// A background client keeps asking for five VFs on kReconfiguredGpu; the
// driver holds each request for kChangeDelayMs.
class HeldChange
{
  public:
    HeldChange()
    {
        world().set_change_delay(kReconfiguredGpu, kChangeDelayMs);
        client_ = std::thread([this] { keep_changing(); });
        while (!started_.load())
            std::this_thread::yield();
        // Long enough for the request to reach the driver's wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~HeldChange()
    {
        stop_and_wait();
        world().set_change_delay(kReconfiguredGpu, 0);
    }
    HeldChange(const HeldChange &) = delete;
    HeldChange &operator=(const HeldChange &) = delete;

    // The current change still runs to its end in the driver.
    void stop_and_wait()
    {
        stop_.store(true);
        if (client_.joinable())
            client_.join();
    }
    // Of the changes that completed; valid after stop_and_wait().
    double longest_change_ms() const { return longest_ms_; }

  private:
    void keep_changing()
    {
        const testbroker::Path path = gpu_request(kReconfiguredGpu);
        const testbroker::PropertyList five = std::vector<std::string>{"5"};
        while (!stop_.load()) {
            started_.store(true);
            Clock::time_point start = Clock::now();
            world().broker(Side::Module).getInstance(path, five);
            longest_ms_ = std::max(longest_ms_, seconds_since(start) * 1e3);
        }
    }

    std::thread client_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    double longest_ms_ = 0;
};

double percentile_us(std::vector<double> seconds, double fraction)
{
    if (seconds.empty())
        return 0;
    auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(seconds.size())));
    size_t index = std::min(seconds.size() - 1, rank > 0 ? rank - 1 : 0);
    std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(index),
                     seconds.end());
    return seconds[index] * 1e6;
}

std::vector<double> latencies(benchmark::State &state, const Operation &operation)
{
    testbroker::Broker &broker = world().broker(Side::Module);
    std::vector<double> seconds;
    seconds.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(operation.call(broker, kPlainOptions));
        seconds.push_back(seconds_since(start));
    }
    return seconds;
}

void report_latencies(benchmark::State &state, const std::vector<double> &seconds)
{
    state.counters[kP50] = percentile_us(seconds, 0.50);
    state.counters[kP99] = percentile_us(seconds, 0.99);
}

void latency_idle(benchmark::State &state, const Operation *operation)
{
    report_latencies(state, latencies(state, *operation));
}

void latency_during_change(benchmark::State &state, const Operation *operation)
{
    HeldChange change;
    std::vector<double> seconds = latencies(state, *operation);
    change.stop_and_wait();
    report_latencies(state, seconds);
    state.counters[kChangeMs] = change.longest_change_ms();
}

// --- 4: the factory call against the driver round trips it cannot avoid ----

double factory_call()
{
    World &w = world();
    w.broker(Side::Module).cleanup(true);
    forget_driver_events();
    Clock::time_point start = Clock::now();
    bool loaded = w.load(Side::Module);
    double seconds = seconds_since(start);
    if (!loaded)
        throw std::runtime_error("the module did not load");
    return seconds;
}

void bare_round_trip(const char *path)
{
    kelvora_device_info_t info;
    benchmark::DoNotOptimize(driver_request(path, IOCTL_GET_DEVICE_INFO, &info));
}

double bare_round_trips()
{
    forget_driver_events();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kGpuCount; ++i)
        bare_round_trip(vmgfxsim::device_path(i));
    return seconds_since(start);
}

void load_cost(benchmark::State &state)
{
    try {
        measure_pairs(state, factory_call, bare_round_trips, 1);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

// --- 5: an enumeration that rediscovers, against the work it cannot avoid --

// Whether an enumeration now reads every GPU's record again.
bool enumeration_rediscovers()
{
    world().host().clear_events();
    kEnumerateInstances.call(world().broker(Side::Module), kPlainOptions);
    return count_record_reads(driver_events()) == static_cast<size_t>(kGpuCount);
}

void rediscovery_cost(benchmark::State &state)
{
    try {
        RefreshOnEveryRequest refresh;
        if (!enumeration_rediscovers())
            throw std::runtime_error("an enumeration did not rediscover the GPUs");
        TimedBlock floor_enumeration = calls_on(Side::Floor, &kEnumerateInstances, 1);
        measure_pairs(
            state, calls_on(Side::Module, &kEnumerateInstances, 1),
            [&] { return bare_round_trips() + floor_enumeration(); }, 1);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

// --- 6: enumerations while a rediscovery is held in the driver -------------

bool record_read_held(const std::vector<vmgfxsim::Event> &events)
{
    const char *path = vmgfxsim::device_path(kReconfiguredGpu);
    return std::any_of(events.begin(), events.end(), [&](const vmgfxsim::Event &event) {
        return event.kind == vmgfxsim::Event::Held && event.request == IOCTL_GET_DEVICE_INFO &&
               event.path == path;
    });
}

// A background enumeration's rediscovery, held in the driver at its read of
// kReconfiguredGpu's record. Enumerations meanwhile find the discovery stale
// too; they must fail to start another and be served from the list before,
// without waiting: one that waited, or rediscovered itself and so met the
// same hold, stalls until the watchdog lets the driver go on after
// kHoldLimit, which shows in the figure instead of hanging the run.
class HeldRediscovery
{
  public:
    HeldRediscovery()
    {
        world().host().clear_events();
        world().hold_record_reads(kReconfiguredGpu);
        client_ = std::thread(
            [] { kEnumerateInstances.call(world().broker(Side::Module), kPlainOptions); });
        watchdog_ = std::thread([this] { release_at_the_limit(); });
        if (!wait_until_held()) {
            release();
            throw std::runtime_error("the rediscovery's record read never reached the driver");
        }
        std::lock_guard<std::mutex> hold(lock_);
        held_since_ = Clock::now();
    }
    ~HeldRediscovery() { release(); }
    HeldRediscovery(const HeldRediscovery &) = delete;
    HeldRediscovery &operator=(const HeldRediscovery &) = delete;

    // The rediscovery goes on and ends; idempotent.
    void release()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!released_)
                held_ms_ = seconds_since(held_since_) * 1e3;
            released_ = true;
        }
        wake_.notify_all();
        if (watchdog_.joinable())
            watchdog_.join();
        world().host().release(kReconfiguredGpu);
        if (client_.joinable())
            client_.join();
    }
    // Valid after release().
    double held_ms() const { return held_ms_; }

  private:
    bool wait_until_held() const
    {
        Clock::time_point deadline = Clock::now() + kReachDriverLimit;
        while (!record_read_held(driver_events())) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void release_at_the_limit()
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (wake_.wait_for(hold, kHoldLimit, [this] { return released_; }))
            return;
        held_ms_ = seconds_since(held_since_) * 1e3;
        released_ = true;
        world().host().release(kReconfiguredGpu);
    }

    std::thread client_;
    std::thread watchdog_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;                       // under lock_
    double held_ms_ = 0;                          // under lock_
    Clock::time_point held_since_ = Clock::now(); // under lock_
};

void latency_during_rediscovery(benchmark::State &state)
{
    try {
        RefreshOnEveryRequest refresh;
        HeldRediscovery rediscovery;
        std::vector<double> seconds = latencies(state, kEnumerateInstances);
        rediscovery.release();
        report_latencies(state, seconds);
        state.counters[kHeldMs] = rediscovery.held_ms();
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

// --- registration -----------------------------------------------------------

void register_overhead()
{
    for (const Operation *operation : kOperations)
        benchmark::RegisterBenchmark(overhead_name(*operation).c_str(), overhead, operation)
            ->Repetitions(kRepetitions)
            ->DisplayAggregatesOnly();
}

void register_stall()
{
    for (const Operation *operation : kStallOperations) {
        benchmark::RegisterBenchmark(stall_name(*operation, false).c_str(), latency_idle, operation)
            ->Iterations(kLatencySamples);
        benchmark::RegisterBenchmark(stall_name(*operation, true).c_str(), latency_during_change,
                                     operation)
            ->Iterations(kLatencySamples);
    }
}

void register_scaling()
{
    benchmark::RegisterBenchmark(kScalingName, scaling)
        ->Iterations(kScalingRounds)
        ->Repetitions(kScalingRepetitions)
        ->DisplayAggregatesOnly();
}

void register_load()
{
    benchmark::RegisterBenchmark(kLoadName, load_cost)
        ->Repetitions(kRepetitions)
        ->DisplayAggregatesOnly();
}

void register_rediscovery()
{
    benchmark::RegisterBenchmark(kRediscoveryName, rediscovery_cost)
        ->Repetitions(kRepetitions)
        ->DisplayAggregatesOnly();
    benchmark::RegisterBenchmark(kHeldRediscoveryName, latency_during_rediscovery)
        ->Iterations(kLatencySamples);
}

} // namespace

int core_count()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<int> thread_counts()
{
    std::vector<int> counts;
    for (int n = 1; n < core_count(); n *= 2)
        counts.push_back(n);
    counts.push_back(core_count());
    return counts;
}

std::string overhead_name(const Operation &operation)
{
    return std::string("Overhead/") + operation.name;
}

std::string stall_name(const Operation &operation, bool during_change)
{
    return std::string("Stall/") + operation.name + (during_change ? "/during_change" : "/idle");
}

std::string rate_counter(Side side, int threads)
{
    return counter_name("rate", side, threads);
}

std::string speedup_counter(Side side, int threads)
{
    return counter_name("speedup", side, threads);
}

void register_figures()
{
    register_overhead();
    register_stall();
    register_scaling();
    register_load();
    register_rediscovery();
}

} // namespace bench
