// The figures as Google Benchmark runs, and the names the summary finds them
// by.
#ifndef KELVORA_BENCH_FIGURES_H
#define KELVORA_BENCH_FIGURES_H

#include <string>
#include <vector>

#include "operations.h"
#include "world.h"

namespace bench
{

inline constexpr Side kSides[] = {Side::Module, Side::Floor};
inline constexpr const Operation *kStallOperations[] = {&kEnumerateInstances, &kGetInstance};

// 1, 2, 4, ... and the machine's core count.
std::vector<int> thread_counts();
int core_count();

// Module and baseline measured in one run, in alternating blocks.
std::string overhead_name(const Operation &operation);
std::string stall_name(const Operation &operation, bool during_change);
// One run for all thread counts and both sides; its counters per side and
// thread count: enumerations per second and the speedup over one thread.
inline constexpr const char *kScalingName = "Scaling/EnumerateInstances";
std::string rate_counter(Side side, int threads);
std::string speedup_counter(Side side, int threads);
inline constexpr const char *kLoadName = "Load/factory_call_vs_bare_round_trips";
// With rediscovery on every request: one enumeration against the round trips
// and the plain enumeration it cannot avoid, paired; enumerations while
// another's rediscovery is held in the driver, against stall_name(idle).
inline constexpr const char *kRediscoveryName =
    "Rediscovery/EnumerateInstances_vs_bare_round_trips";
inline constexpr const char *kHeldRediscoveryName = "Stall/EnumerateInstances/during_rediscovery";

// Counters of the paired runs: medians per call, and of the pairs' ratios.
inline constexpr const char *kModuleUs = "module_us";
inline constexpr const char *kBaselineUs = "baseline_us";
inline constexpr const char *kRatio = "ratio";
// Counters of the stall runs, in microseconds.
inline constexpr const char *kP50 = "p50_us";
inline constexpr const char *kP99 = "p99_us";
inline constexpr const char *kChangeMs = "change_ms";
inline constexpr const char *kHeldMs = "held_ms";

void register_figures();

} // namespace bench

#endif // KELVORA_BENCH_FIGURES_H
