// The floor: an instance provider that does only the work an operation on
// KELVORA_CIM cannot avoid, so that the module's time over it is the
// module's own. It makes the same broker calls in the same order as the
// module and writes the same lines the same way (the process line in one
// write(2), the namespace line through stdout and a flush), but keeps no
// device list and takes no lock: its GPUs are the fixed set the harness
// simulates, with no VFs.
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench_model.h"

namespace
{

const CMPIBroker *floor_broker;
const char *filter_keys[] = {bench::kKeyDeviceId, nullptr};

CMPIStatus status(CMPIrc rc)
{
    return CMPIStatus{rc, nullptr};
}

void write_process_line()
{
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
    CMSetProperty(inst, bench::kPropertyPfBdf, pf_bdf, CMPI_chars);
    CMPIUint32 vfnum = 0;
    CMSetProperty(inst, bench::kPropertyVfNum, &vfnum, CMPI_uint32);
    return inst;
}

const char *known_gpu(const CMPIObjectPath *cop)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIData key = CMGetKey(cop, bench::kKeyDeviceId, &rc);
    if (key.type != CMPI_string || key.value.string == nullptr)
        return nullptr;
    const char *text = CMGetCharsPtr(key.value.string, nullptr);
    if (text == nullptr)
        return nullptr;
    for (const char *gpu : bench::kGpuAddresses) {
        if (strcmp(gpu, text) == 0)
            return gpu;
    }
    return nullptr;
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
        CMReturnInstance(rslt, inst);
    }
    CMReturnDone(rslt);
    return status(CMPI_RC_OK);
}

static CMPIStatus KelvoraFloorGetInstance(CMPIInstanceMI *, const CMPIContext *,
                                          const CMPIResult *rslt, const CMPIObjectPath *cop,
                                          const char **)
{
    const char *gpu = known_gpu(cop);
    if (gpu == nullptr)
        return status(CMPI_RC_ERR_NOT_FOUND);
    CMPIInstance *inst = gpu_instance(gpu, nullptr);
    if (inst == nullptr)
        return status(CMPI_RC_ERR_FAILED);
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

static CMPIStatus KelvoraFloorModifyInstance(CMPIInstanceMI *, const CMPIContext *,
                                             const CMPIResult *, const CMPIObjectPath *,
                                             const CMPIInstance *, const char **)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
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
