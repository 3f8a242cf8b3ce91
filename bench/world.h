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

// The GPU whose VF count the benchmarks change (and whose record a held
// rediscovery waits for), and the one the other requests go to.
inline constexpr int kReconfiguredGpu = 0;
inline constexpr int kQuietGpu = 1;

// The module's opt-in rediscovery: with it set to N at a factory call,
// requests rediscover once the last discovery is older than N seconds.
inline constexpr const char *kRefreshSecondsEnv = "KELVORA_REFRESH_SECONDS";

testbroker::Path class_request();
testbroker::Path gpu_request(int index);

class World
{
  public:
    // Eight simulated GPUs, both providers loaded, the module with its
    // settings unset but ModifyInstance enabled: no rediscovery, anyone may
    // change VF counts, by GetInstance or ModifyInstance.
    World();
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
    // Request 8 on the device waits in the driver until host().release(index).
    void hold_record_reads(int index);

  private:
    void check_floor_matches_module();

    vmgfxsim::Host host_;
    testbroker::Broker module_;
    testbroker::Broker floor_;
    std::string problem_;
};

// Where the module's and the floor's audit records go, and what each one
// therefore costs, in words for the summary.
std::string syslog_destination();

// The world main() runs the benchmarks in.
World &world();
void set_world(World *w);

} // namespace bench

#endif // KELVORA_BENCH_WORLD_H
