// The floor: an instance provider that does only the work an operation on
// KELVORA_CIM cannot avoid, so that the module's time over it is the
// module's own. It makes the same broker calls in the same order as the
// module and writes the same lines the same way (the process line in one
// write(2) after looking up the debugger-wait variable, the namespace line
// through stdout and a flush), and a VF change, by GetInstance or by
// ModifyInstance, makes the module's driver requests and writes its audit
// record, but it keeps no device list and takes no lock: its GPUs are the
// fixed set the harness simulates, enumerated with no VFs.
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>

#include <syslog.h>
#include <unistd.h>

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_model.h"
#include "driver_calls.h"
#include "hw_context.h"

namespace
{

const CMPIBroker *floor_broker;
const char *filter_keys[] = {bench::kKeyDeviceId, nullptr};
const char *const device_paths[bench::kGpuCount] = {KELVORA_DEVICE_PATHS};

CMPIStatus status(CMPIrc rc)
{
    return CMPIStatus{rc, nullptr};
}

// The lookup is work every enumeration must do; the harness never sets the
// variable, so the floor never waits.
void write_process_line()
{
    if (getenv(bench::kWaitEnv) != nullptr)
        return;
    char line[64];
    int len = snprintf(line, sizeof line, bench::kProcessLineFormat, static_cast<int>(getpid()),
                       static_cast<int>(getppid()));
    if (len <= 0)
        return;
    size_t size =
        static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
    ssize_t ignored = write(STDERR_FILENO, line, size);
    (void)ignored;
}

void print_namespace_line(const CMPIObjectPath *cop)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIString *ns = CMGetNameSpace(cop, &rc);
    const char *text = (ns != nullptr && ns->hdl != nullptr) ? CMGetCharPtr(ns) : "";
    fprintf(stdout, bench::kNamespaceLineFormat, text);
    fflush(stdout);
}

bool request_is_sensor(const CMPIObjectPath *cop)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    return CMClassPathIsA(floor_broker, cop, bench::kSensorClass, &rc) != 0;
}

CMPIObjectPath *gpu_path(const char *pf_bdf)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIObjectPath *path = CMNewObjectPath(floor_broker, bench::kNamespace, bench::kClass, &rc);
    if (path != nullptr)
        CMAddKey(path, bench::kKeyDeviceId, pf_bdf, CMPI_chars);
    return path;
}

CMPIInstance *gpu_instance(const char *pf_bdf, const char **properties)
{
    CMPIObjectPath *path = gpu_path(pf_bdf);
    if (path == nullptr)
        return nullptr;
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIInstance *inst = CMNewInstance(floor_broker, path, &rc);
    if (inst == nullptr)
        return nullptr;
    CMSetPropertyFilter(inst, properties, filter_keys);
    CMSetProperty(inst, bench::kKeyDeviceId, pf_bdf, CMPI_chars);
    CMSetProperty(inst, bench::kPropertyPfBdf, pf_bdf, CMPI_chars);
    return inst;
}

void set_vfnum(CMPIInstance *inst, CMPIUint32 vfnum)
{
    CMSetProperty(inst, bench::kPropertyVfNum, &vfnum, CMPI_uint32);
}

// The GPU's index, or -1 when the path names none.
int known_gpu(const CMPIObjectPath *cop)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIData key = CMGetKey(cop, bench::kKeyDeviceId, &rc);
    if (key.type != CMPI_string || key.value.string == nullptr)
        return -1;
    const char *text = CMGetCharsPtr(key.value.string, nullptr);
    if (text == nullptr)
        return -1;
    for (int i = 0; i < bench::kGpuCount; ++i) {
        if (strcmp(bench::kGpuAddresses[i], text) == 0)
            return i;
    }
    return -1;
}

// Only what the harness sends: a first entry that is a whole number.
bool requested_vf_count(const char **properties, int *count)
{
    if (properties == nullptr || properties[0] == nullptr)
        return false;
    char *end = nullptr;
    long value = strtol(properties[0], &end, 0);
    if (end == properties[0] || *end != '\0')
        return false;
    *count = static_cast<int>(value);
    return true;
}

// Whoever asks for a change is looked up as the module does: that broker
// call is the broker's work, not the module's.
void ask_for_principal(const CMPIContext *ctx)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    ctx->ft->getEntry(ctx, bench::kPrincipalEntry, &rc);
}

// The work every change must do: the request, the record read again into a
// temporary, and the audit record of what the driver now reports.
bool change_vf_count(int gpu, int count, const char *requested, const char *operation)
{
    gpu_conf_t conf = {count, 0, 0, 0};
    if (bench::driver_request(device_paths[gpu], IOCTL_SET_GPU_CONF, &conf) != 0)
        return false;
    kelvora_device_info_t fresh{};
    if (bench::driver_request(device_paths[gpu], IOCTL_GET_DEVICE_INFO, &fresh) != 0)
        return false;
    syslog(LOG_NOTICE, bench::kAuditAcceptedFormat, operation, "unknown", bench::kGpuAddresses[gpu],
           requested, static_cast<unsigned>(fresh.vfCount));
    return true;
}

} // namespace

extern "C" {

static CMPIStatus KelvoraFloorCleanup(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean)
{
    return status(CMPI_RC_OK);
}

static CMPIStatus KelvoraFloorEnumInstanceNames(CMPIInstanceMI *, const CMPIContext *,
                                                const CMPIResult *rslt, const CMPIObjectPath *cop)
{
    write_process_line();
    print_namespace_line(cop);
    if (!request_is_sensor(cop))
        return status(CMPI_RC_ERR_INVALID_CLASS);
    for (const char *gpu : bench::kGpuAddresses) {
        CMPIObjectPath *path = gpu_path(gpu);
        if (path == nullptr)
            return status(CMPI_RC_ERR_FAILED);
        CMReturnObjectPath(rslt, path);
    }
    CMReturnDone(rslt);
    return status(CMPI_RC_OK);
}

static CMPIStatus KelvoraFloorEnumInstances(CMPIInstanceMI *, const CMPIContext *,
                                            const CMPIResult *rslt, const CMPIObjectPath *cop,
                                            const char **properties)
{
    write_process_line();
    if (!request_is_sensor(cop))
        return status(CMPI_RC_ERR_INVALID_CLASS);
    for (const char *gpu : bench::kGpuAddresses) {
        CMPIInstance *inst = gpu_instance(gpu, properties);
        if (inst == nullptr)
            return status(CMPI_RC_ERR_FAILED);
        set_vfnum(inst, 0);
        CMReturnInstance(rslt, inst);
    }
    CMReturnDone(rslt);
    return status(CMPI_RC_OK);
}

static CMPIStatus KelvoraFloorGetInstance(CMPIInstanceMI *, const CMPIContext *ctx,
                                          const CMPIResult *rslt, const CMPIObjectPath *cop,
                                          const char **properties)
{
    int gpu = known_gpu(cop);
    int count = 0;
    bool change = requested_vf_count(properties, &count);
    if (change)
        ask_for_principal(ctx);
    if (gpu < 0)
        return status(CMPI_RC_ERR_NOT_FOUND);
    CMPIInstance *inst = gpu_instance(bench::kGpuAddresses[gpu], nullptr);
    if (inst == nullptr)
        return status(CMPI_RC_ERR_FAILED);
    if (change && !change_vf_count(gpu, count, properties[0], "GetInstance"))
        return status(CMPI_RC_ERR_FAILED);
    set_vfnum(inst, change ? static_cast<CMPIUint32>(count) : 0);
    CMReturnInstance(rslt, inst);
    CMReturnDone(rslt);
    return status(CMPI_RC_OK);
}

static CMPIStatus KelvoraFloorCreateInstance(CMPIInstanceMI *, const CMPIContext *,
                                             const CMPIResult *, const CMPIObjectPath *,
                                             const CMPIInstance *)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

// Under every broker but OpenPegasus ("Pegasus") the module first tries a
// client's vfnum on a clone with three writes; the floor makes the same calls.
static void try_vfnum_on_clone(const CMPIInstance *ci)
{
    const char *name = floor_broker->bft->brokerName;
    if (name != nullptr && strcmp(name, "Pegasus") == 0)
        return;
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIInstance *trial = ci->ft->clone(ci, &rc);
    if (trial == nullptr)
        return;
    CMPIUint32 count = 0;
    CMSetProperty(trial, bench::kPropertyVfNum, &count, CMPI_uint32);
    CMSetProperty(trial, bench::kPropertyVfNum, "x", CMPI_chars);
    CMSetProperty(trial, bench::kPropertyVfNum, &count, CMPI_uint32);
    trial->ft->release(trial);
}

// Only what the harness sends: the list {"vfnum"} and a uint32 vfnum.
static CMPIStatus KelvoraFloorModifyInstance(CMPIInstanceMI *, const CMPIContext *ctx,
                                             const CMPIResult *rslt, const CMPIObjectPath *cop,
                                             const CMPIInstance *ci, const char **properties)
{
    int gpu = known_gpu(cop);
    CMPIStatus rc = status(CMPI_RC_OK);
    try_vfnum_on_clone(ci);
    CMPIData vfnum = CMGetProperty(ci, bench::kPropertyVfNum, &rc);
    ask_for_principal(ctx);
    if (gpu < 0)
        return status(CMPI_RC_ERR_NOT_FOUND);
    if (properties == nullptr || properties[0] == nullptr ||
        strcasecmp(properties[0], bench::kPropertyVfNum) != 0)
        return status(CMPI_RC_ERR_NOT_SUPPORTED);
    if (vfnum.type != CMPI_uint32 || vfnum.value.uint32 > INT32_MAX)
        return status(CMPI_RC_ERR_INVALID_PARAMETER);
    char requested[16];
    snprintf(requested, sizeof requested, "%u", static_cast<unsigned>(vfnum.value.uint32));
    if (!change_vf_count(gpu, static_cast<int>(vfnum.value.uint32), requested, "ModifyInstance"))
        return status(CMPI_RC_ERR_FAILED);
    CMReturnDone(rslt);
    return status(CMPI_RC_OK);
}

static CMPIStatus KelvoraFloorDeleteInstance(CMPIInstanceMI *, const CMPIContext *,
                                             const CMPIResult *, const CMPIObjectPath *)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

static CMPIStatus KelvoraFloorExecQuery(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                                        const CMPIObjectPath *, const char *, const char *)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

} // extern "C"

#pragma GCC visibility push(default)
CMInstanceMIStub(KelvoraFloor, KelvoraFloor, floor_broker, (void)0)
#pragma GCC visibility pop
