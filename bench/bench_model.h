// What the benchmarks serve, shared by the harness and the floor provider:
// the class with its names and the eight simulated GPUs.
#ifndef KELVORA_BENCH_MODEL_H
#define KELVORA_BENCH_MODEL_H

namespace bench
{

inline constexpr const char *kNamespace = "kelvora/cimv2";
inline constexpr const char *kClass = "KELVORA_CIM";
inline constexpr const char *kSensorClass = "CIM_Sensor";
inline constexpr const char *kKeyDeviceId = "device_id";
inline constexpr const char *kPropertyPfBdf = "pf_bdf";
inline constexpr const char *kPropertyVfNum = "vfnum";
// The request context's entry naming the client's user.
inline constexpr const char *kPrincipalEntry = "CMPIPrincipal";

// Every enumeration looks this variable up anew (a debugger wait when it is
// set; the benchmarks leave it unset) and then writes these lines.
inline constexpr const char *kWaitEnv = "WAIT_PROC";
inline constexpr const char *kProcessLineFormat = "Current process:pid=%d, ppid=%d\n";
inline constexpr const char *kNamespaceLineFormat = "Namespace:  %s\n";
// The audit record every VF change must write (syslog, LOG_NOTICE): the
// operation, who, the GPU, the requested count, the driver's count afterwards.
inline constexpr const char *kAuditAcceptedFormat =
    "kelvora_cim: %s: VF change by %s on %s to %s: accepted, the driver reports %u VFs";

// One GPU per device file /dev/vmgfx32..39, in probing order.
inline constexpr int kGpuCount = 8;
inline constexpr const char *kGpuAddresses[kGpuCount] = {
    "01:00.0", "02:00.0", "03:00.0", "04:00.0", "05:00.0", "06:00.0", "07:00.0", "08:00.0"};

} // namespace bench

#endif // KELVORA_BENCH_MODEL_H
