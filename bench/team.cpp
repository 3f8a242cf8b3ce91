/*
 * Measures how many enumerations a number of threads complete together. run_phase resets the
 * shared atomics, publishes a phase under the lock and wakes the helpers; those taking part report
 * in, start together on go_ and call until stop_. The caller works along with them and keeps the
 * time. It returns after the last participant has signed off, so that phases do not overlap, and
 * must be called from one thread at a time.
 */
#include "team.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include "operations.h"

namespace bench
{
namespace
{

// Members wait for each other by spinning: a wake-up through the kernel
// would add its latency to the phase. Idle helpers block instead, so they
// take no CPU from the members.
void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

template <typename Condition> void spin_until(Condition &&done)
{
    while (!done())
        cpu_relax();
}

// Enumerations through the side's broker while keep_going(); their number.
template <typename KeepGoing> long enumerate_while(Side side, KeepGoing &&keep_going)
{
    static const testbroker::Options plain;
    testbroker::Broker &broker = world().broker(side);
    long calls = 0;
    while (keep_going()) {
        benchmark::DoNotOptimize(kEnumerateInstances.call(broker, plain));
        ++calls;
    }
    return calls;
}

} // namespace

Team::Team(int size)
{
    for (int index = 1; index < size; ++index)
        helpers_.emplace_back([this, index] { help(index); });
}

Team::~Team()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        phase_.quit = true;
        // A waiting helper wakes up only for a new generation, so quit alone would leave join
        // blocked.
        ++phase_.generation;
    }
    changed_.notify_all();
    for (std::thread &helper : helpers_)
        helper.join();
}

Team::Phase Team::next_phase(unsigned seen)
{
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate also catches a phase published before the wait began; the returned copy lets
    // the helper read it without the lock.
    changed_.wait(hold, [&] { return phase_.generation != seen; });
    return phase_;
}

void Team::help(int index)
{
    unsigned seen = 0;
    while (true) {
        Phase phase = next_phase(seen);
        seen = phase.generation;
        if (phase.quit)
            return;
        // With 3 threads, helpers 1 and 2 take part beside the caller and helper 3 goes back to
        // waiting.
        if (index >= phase.threads)
            continue;
        arrived_.fetch_add(1);
        spin_until([&] { return go_.load(std::memory_order_acquire); });
        completed_.fetch_add(
            enumerate_while(phase.side, [&] { return !stop_.load(std::memory_order_relaxed); }));
        // Comes after the count is added; the release pairs with run_phase's acquire, so the total
        // it reads is complete.
        working_.fetch_sub(1, std::memory_order_release);
    }
}

double Team::run_phase(Side side, int threads, double seconds)
{
    // Has to precede the new generation: a stale go_ or stop_ would let helpers start early or
    // quit at once.
    arrived_.store(0);
    go_.store(false);
    stop_.store(false);
    working_.store(threads - 1);
    completed_.store(0);
    {
        std::lock_guard<std::mutex> hold(lock_);
        phase_.side = side;
        phase_.threads = threads;
        ++phase_.generation;
    }
    changed_.notify_all();
    spin_until([&] { return arrived_.load() == threads - 1; });
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    go_.store(true, std::memory_order_release);
    Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // The first member also keeps the time, between its own calls.
    long calls = enumerate_while(side, [&] { return Clock::now() < deadline; });
    stop_.store(true);
    spin_until([&] { return working_.load(std::memory_order_acquire) == 0; });
    // Taken after the last call ends, so calls that overrun the deadline are counted together with
    // their time.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(completed_.load() + calls) / elapsed;
}

} // namespace bench
