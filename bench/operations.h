// The three read operations a monitoring system issues, as the benchmarks
// call them through a test broker.
#ifndef KELVORA_BENCH_OPERATIONS_H
#define KELVORA_BENCH_OPERATIONS_H

#include "test_broker.h"

namespace bench
{

struct Operation {
    const char *name;
    testbroker::Outcome (*call)(testbroker::Broker &broker, const testbroker::Options &options);
};

extern const Operation kEnumerateInstances;
extern const Operation kEnumerateInstanceNames;
extern const Operation kGetInstance; // on kQuietGpu, no VF change

inline constexpr const Operation *kOperations[] = {&kEnumerateInstances, &kEnumerateInstanceNames,
                                                   &kGetInstance};

} // namespace bench

#endif // KELVORA_BENCH_OPERATIONS_H
