// Threads that run timed phases together, for the scaling figure: in each
// phase the first N of them enumerate for a fixed time, and the calls they
// completed in it are what N threads achieve; a member that a neighbour's
// process preempts just completes fewer. Phases for every thread count
// and both providers follow each other within milliseconds, so a noisy
// neighbour affects all of them alike.
#ifndef KELVORA_BENCH_TEAM_H
#define KELVORA_BENCH_TEAM_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "world.h"

namespace bench
{

class Team
{
  public:
    explicit Team(int size); // size - 1 helpers; the caller of run_phase is the first member
    ~Team();
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    // Enumerations per second of `threads` members calling through the
    // side's broker for about `seconds`, from the moment all are ready.
    double run_phase(Side side, int threads, double seconds);

  private:
    struct Phase {
        unsigned generation = 0;
        Side side = Side::Module;
        int threads = 1;
        bool quit = false;
    };

    void help(int index);
    Phase next_phase(unsigned seen);

    std::vector<std::thread> helpers_;
    std::mutex lock_;
    std::condition_variable changed_;
    Phase phase_; // under lock_
    std::atomic<int> arrived_{0};
    std::atomic<bool> go_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> working_{0};
    std::atomic<long> completed_{0};
};

} // namespace bench

#endif // KELVORA_BENCH_TEAM_H
