// The operations the benchmarks call through a test broker: the three reads
// a monitoring system issues and a VF change by GetInstance and by
// ModifyInstance.
#ifndef KELVORA_BENCH_OPERATIONS_H
#define KELVORA_BENCH_OPERATIONS_H

#include "test_broker.h"

namespace bench
{

struct Operation {
    const char *name;  // in benchmark names
    const char *title; // in the summary
    testbroker::Outcome (*call)(testbroker::Broker &broker, const testbroker::Options &options);
};

extern const Operation kEnumerateInstances;
extern const Operation kEnumerateInstanceNames;
extern const Operation kGetInstance; // on kQuietGpu, no VF change
// GetInstance on kReconfiguredGpu asking for 5 VFs, then 6, and so on, so
// that every call changes the count.
extern const Operation kChangeVfCount;
// ModifyInstance on kReconfiguredGpu with the list {"vfnum"} and a uint32
// vfnum of 5, then 6, and so on.
extern const Operation kModifyVfCount;

inline constexpr const Operation *kOperations[] = {&kEnumerateInstances, &kEnumerateInstanceNames,
                                                   &kGetInstance, &kChangeVfCount, &kModifyVfCount};

} // namespace bench

#endif // KELVORA_BENCH_OPERATIONS_H
