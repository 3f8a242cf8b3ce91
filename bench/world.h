// The simulated host and the two providers the benchmarks compare: the
// module built from src/ and the floor provider, each hosted by its own test
// broker.
#ifndef KELVORA_BENCH_WORLD_H
#define KELVORA_BENCH_WORLD_H

#include <string>

#include "test_broker.h"
#include "vmgfx_sim.h"

namespace bench
{

enum class Side { Module, Floor };
const char *side_name(Side side);

// The GPU held in a VF change during the stall figure, and the one the
// other requests go to meanwhile.
inline constexpr int kReconfiguredGpu = 0;
inline constexpr int kQuietGpu = 1;

testbroker::Path class_request();
testbroker::Path gpu_request(int index);

class World
{
  public:
    World(); // eight simulated GPUs, both providers loaded
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Empty when both providers loaded and the floor makes exactly the
    // module's broker calls; else what went wrong.
    const std::string &problem() const { return problem_; }

    testbroker::Broker &broker(Side side);
    vmgfxsim::Host &host() { return host_; }
    // The factory call; for the module after a cleanup, discovery over all GPUs.
    bool load(Side side);
    void set_change_delay(int index, unsigned milliseconds);

  private:
    void check_floor_matches_module();

    vmgfxsim::Host host_;
    testbroker::Broker module_;
    testbroker::Broker floor_;
    std::string problem_;
};

// The world main() runs the benchmarks in.
World &world();
void set_world(World *w);

} // namespace bench

#endif // KELVORA_BENCH_WORLD_H
