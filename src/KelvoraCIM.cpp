// The CIM instance provider's face to the broker: factory and function table,
// the enumerations, retrieval, ModifyInstance, and the refused operations.
// Device access lives in drv_operation, the provider's load, cleanup and
// rediscovery in KelvoraCIM_life, and the VF-count change that GetInstance and
// ModifyInstance share in KelvoraCIM_change; this file only turns them into
// CMPI paths, instances and statuses.
#include "KelvoraCIM.h"

#include "KelvoraCIM_change.h"
#include "KelvoraCIM_life.h"
#include "KelvoraCIM_log.h"
#include "KelvoraCIM_text.h"
#include "drv_operation_lists.h"

#include <cmpimacs.h>

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Written by every factory call and read by requests on other threads, so
// both go through atomic accesses (adopt_broker, broker).
static const CMPIBroker *KelvoraCIMbroker;

// CMPI 2.0, the version of the function table and of the provider.
constexpr int kCmpiVersion = 200;

static const char *const _ClassName = "KELVORA_CIM";
static const char *const _NameSpace = "kelvora/cimv2";
static const char *const _SuperClassName = "CIM_Sensor";

static const char *const kKeyDeviceId = "device_id";
static const char *const kPropertyPfBdf = "pf_bdf";
using kelvora::kPropertyVfNum;

extern "C" {
// Set to 1 while enumerations wait for a debugger; the debugger releases
// them by writing 0 here; C linkage keeps its plain name for the debugger.
volatile int waitDebug; // hidden: not exported, but named in the symbol table
}

namespace
{

const CMPIBroker *broker()
{
    return __atomic_load_n(&KelvoraCIMbroker, __ATOMIC_ACQUIRE);
}

// A reload by the same broker writes nothing.
void adopt_broker(const CMPIBroker *brkr)
{
    if (__atomic_load_n(&KelvoraCIMbroker, __ATOMIC_RELAXED) != brkr)
        __atomic_store_n(&KelvoraCIMbroker, brkr, __ATOMIC_RELEASE);
}

// Only OpenPegasus is known to hand a client's values over under the class's
// types: sfcb's own name ("RequestHandler") says nothing of sfcb, other
// builds may name themselves otherwise, and reading a misplaced value kills
// the provider's process, while refusing one after the trial writes is always
// safe. So every broker but one named exactly "Pegasus" gets the trial writes.
bool broker_keeps_class_types(const CMPIBroker *mb)
{
    const char *name = mb != nullptr && mb->bft != nullptr ? mb->bft->brokerName : nullptr;
    return name != nullptr && strcmp(name, "Pegasus") == 0;
}

kelvora::ClientValues client_values()
{
    return broker_keeps_class_types(broker()) ? kelvora::ClientValues::ClassTyped
                                              : kelvora::ClientValues::MayBeMisplaced;
}

using kelvora::GpuView;
using kelvora::ListPin;
using kelvora::Locked;
using kelvora::rediscover_if_stale;

// --- Console output -------------------------------------------------------

void print_not_found(kelvora::VfOperation operation, const char *key)
{
    static const char prefix[] = "kelvora_cim: ";
    static const char key_name[] = ": device_id:  ";
    static const char suffix[] = " not found!\n";
    const char *name = kelvora::operation_name(operation);
    kelvora::LoggedText shown(key);
    kelvora::TextPiece line[] = {{prefix, sizeof prefix - 1},
                                 {name, strlen(name)},
                                 {key_name, sizeof key_name - 1},
                                 {shown.c_str(), shown.size()},
                                 {suffix, sizeof suffix - 1}};
    kelvora::write_pieces(STDERR_FILENO, line, 5);
}

// Standard output is often a fully buffered file in a broker's provider
// process: flush so the line appears in order with the others.
void print_namespace_line(const CMPIObjectPath *cop)
{
    CMPIStatus rc = {CMPI_RC_OK, nullptr};
    CMPIString *ns = CMGetNameSpace(cop, &rc);
    // The request's namespace is the client's text.
    kelvora::LoggedText text((ns != nullptr && ns->hdl != nullptr) ? CMGetCharPtr(ns) : "");
    fprintf(stdout, "Namespace:  %s\n", text.c_str());
    fflush(stdout);
}

// --- Statuses -------------------------------------------------------------

CMPIStatus status(CMPIrc rc)
{
    return CMPIStatus{rc, nullptr};
}

CMPIStatus status_with_message(CMPIrc rc, const char *text)
{
    CMPIStatus st = status(rc);
    const CMPIBroker *mb = broker();
    if (mb != nullptr && mb->eft != nullptr && mb->eft->newString != nullptr) {
        CMPIStatus ignored = status(CMPI_RC_OK);
        st.msg = CMNewString(mb, text, &ignored);
    }
    return st;
}

// Entry points are called from C: nothing may escape them.
template <typename Body> CMPIStatus guarded(Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return status(CMPI_RC_ERR_FAILED);
    }
}

// --- CMPI object building -------------------------------------------------

bool request_is_sensor(const CMPIObjectPath *cop)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    return CMClassPathIsA(broker(), cop, _SuperClassName, &rc) != 0;
}

// For CMPI_chars the value is the text pointer itself; the broker copies it.
const CMPIValue *chars_value(const char *text)
{
    return reinterpret_cast<const CMPIValue *>(text);
}

CMPIObjectPath *make_gpu_path(const char *pf_bdf)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIObjectPath *path = CMNewObjectPath(broker(), _NameSpace, _ClassName, &rc);
    if (path == nullptr)
        return nullptr;
    CMAddKey(path, kKeyDeviceId, chars_value(pf_bdf), CMPI_chars);
    return path;
}

// An instance on the GPU's path; the filter is set before any property so
// the broker drops what the client did not ask for while keeping the key.
CMPIInstance *make_gpu_instance(const char *pf_bdf, const char **properties, const char **keys)
{
    CMPIObjectPath *path = make_gpu_path(pf_bdf);
    if (path == nullptr)
        return nullptr;
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIInstance *inst = CMNewInstance(broker(), path, &rc);
    if (inst == nullptr)
        return nullptr;
    CMSetPropertyFilter(inst, properties, keys);
    // Set like any other property: a broker that builds the returned instance
    // only from what the provider set would otherwise report the key as NULL.
    CMSetProperty(inst, kKeyDeviceId, chars_value(pf_bdf), CMPI_chars);
    CMSetProperty(inst, kPropertyPfBdf, chars_value(pf_bdf), CMPI_chars);
    return inst;
}

void set_vfnum(CMPIInstance *inst, CMPIUint32 vfnum)
{
    CMSetProperty(inst, kPropertyVfNum, reinterpret_cast<const CMPIValue *>(&vfnum), CMPI_uint32);
}

CMPIStatus broker_object_missing()
{
    return status_with_message(CMPI_RC_ERR_FAILED, "the broker could not create a CIM object");
}

// Hands one object per listed GPU to the result, then completes it. An
// object the broker could not create ends the request with a failure rather
// than a partial list reported as complete.
template <typename ReturnGpu>
CMPIStatus return_every_gpu(const ListPin &served, const CMPIResult *rslt, ReturnGpu &&return_gpu)
{
    GpuView gpus[KELVORA_DEVICE_COUNT];
    size_t count = served.snapshot(gpus);
    for (size_t i = 0; i < count; ++i) {
        if (!return_gpu(gpus[i]))
            return broker_object_missing();
    }
    CMReturnDone(rslt);
    return status(CMPI_RC_OK);
}

// --- The VF-count change ---------------------------------------------------

using kelvora::ChangeOutcome;
using kelvora::VfChange;
using kelvora::VfOperation;
using kelvora::VfRequest;
using kelvora::VfRequestKind;

// The key text of the request path, or null when it has no string key.
const char *request_key(const CMPIObjectPath *cop)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIData key = CMGetKey(cop, kKeyDeviceId, &rc);
    if (key.type != CMPI_string || (key.state & CMPI_nullValue) != 0 ||
        (key.state & CMPI_notFound) != 0 || key.value.string == nullptr)
        return nullptr;
    return CMGetCharsPtr(key.value.string, nullptr);
}

// The status that tells the client what became of a change it asked for.
CMPIStatus outcome_status(VfOperation operation, ChangeOutcome outcome)
{
    switch (outcome) {
    case ChangeOutcome::Accepted:
    case ChangeOutcome::AcceptedRefreshFailed:
        return status(CMPI_RC_OK);
    case ChangeOutcome::NoKey:
        return status_with_message(CMPI_RC_ERR_INVALID_PARAMETER,
                                   "the request path has no string key device_id");
    case ChangeOutcome::NoSuchGpu:
        return status(CMPI_RC_ERR_NOT_FOUND);
    case ChangeOutcome::NotACount:
        return status_with_message(
            CMPI_RC_ERR_INVALID_PARAMETER,
            operation == VfOperation::GetInstance
                ? "the first property-list entry is neither a property name nor a VF count "
                  "from 0 to 2147483647"
                : "the instance's vfnum is not a VF count from 0 to 2147483647");
    case ChangeOutcome::NotNamedFirst:
        return status_with_message(CMPI_RC_ERR_NOT_SUPPORTED,
                                   "to change a GPU's VF count, name \"vfnum\" first in the "
                                   "property list");
    case ChangeOutcome::NotAllowed:
        return status_with_message(CMPI_RC_ERR_ACCESS_DENIED,
                                   "this principal may not change VF counts");
    case ChangeOutcome::BrokerFailed:
        return broker_object_missing();
    case ChangeOutcome::NoDevice:
        return status_with_message(CMPI_RC_ERR_FAILED, "the GPU's device file could not be opened");
    case ChangeOutcome::Refused:
        break;
    }
    return status_with_message(CMPI_RC_ERR_FAILED, "the driver did not accept the VF count");
}

// What the client hears of an attempt that ended. A GPU that is not listed,
// whether at the lookup or when the change's turn came, also gets the
// not-found line.
CMPIStatus change_status(const VfChange &attempt, const char *key)
{
    if (attempt.outcome() == ChangeOutcome::NoSuchGpu)
        print_not_found(attempt.operation(), key);
    return outcome_status(attempt.operation(), attempt.outcome());
}

// The GPU the request path names, looked up as both operations do; false
// when there is none, the attempt then ended with the reason.
bool find_requested_gpu(const ListPin &served, const char *key, VfChange &attempt, GpuView *gpu)
{
    if (key == nullptr) {
        attempt.refuse(ChangeOutcome::NoKey);
        return false;
    }
    if (!served.find(key, gpu)) {
        attempt.refuse(ChangeOutcome::NoSuchGpu);
        return false;
    }
    return true;
}

// --- The debugger wait ---------------------------------------------------

// Enumerations wait in rounds. The first that finds waitDebug clear starts a
// round and sets it; those that come while it is set join that round. A
// debugger's release ends the round for every enumeration in it, also when a
// later enumeration has started the next round before they looked again.
pthread_mutex_t debug_wait_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned debug_wait_round = 0; // under the lock: the round waitDebug was set for

bool debug_flag_set()
{
    return __atomic_load_n(&waitDebug, __ATOMIC_SEQ_CST) != 0;
}

// The round the caller waits in.
unsigned join_debug_wait()
{
    Locked lock(debug_wait_lock);
    if (!debug_flag_set()) {
        ++debug_wait_round;
        __atomic_store_n(&waitDebug, 1, __ATOMIC_SEQ_CST);
    }
    return debug_wait_round;
}

bool debug_wait_released(unsigned round)
{
    Locked lock(debug_wait_lock);
    return round != debug_wait_round || !debug_flag_set();
}

} // namespace

// --- The function table ---------------------------------------------------

extern "C" {

// Prints the process numbers, or with WAIT_PROC in the environment waits
// until a debugger clears waitDebug.
static void WaitDebug(void)
{
    char line[64];
    const bool wait = getenv("WAIT_PROC") != nullptr;
    const char *format =
        wait ? "Waiting for vmkgdbd attach:pid=%d, ppid=%d\n" : "Current process:pid=%d, ppid=%d\n";
    int len = snprintf(line, sizeof line, format, static_cast<int>(getpid()),
                       static_cast<int>(getppid()));
    if (len < 0)
        return;
    size_t size =
        static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
    if (!wait) {
        kelvora::write_text(STDERR_FILENO, line, size);
        return;
    }
    const unsigned round = join_debug_wait();
    while (!debug_wait_released(round)) {
        sleep(1);
        kelvora::write_text(STDERR_FILENO, line, size);
    }
}

// Releases nothing a request still uses (see stop_serving_for_cleanup).
CMPIStatus KelvoraCIMCleanup(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean terminating)
{
    return status(kelvora::stop_serving_for_cleanup(terminating != 0) ? CMPI_RC_OK
                                                                      : CMPI_RC_DO_NOT_UNLOAD);
}

CMPIStatus KelvoraCIMEnumInstanceNames(CMPIInstanceMI *, const CMPIContext *,
                                       const CMPIResult *rslt, const CMPIObjectPath *cop)
{
    return guarded([&] {
        kelvora::InFlight request;
        WaitDebug();
        ListPin served(request);
        rediscover_if_stale(served);
        print_namespace_line(cop);
        if (!request_is_sensor(cop))
            return status(CMPI_RC_ERR_INVALID_CLASS);
        return return_every_gpu(served, rslt, [&](const GpuView &gpu) {
            CMPIObjectPath *path = make_gpu_path(gpu.pf_bdf);
            if (path != nullptr)
                CMReturnObjectPath(rslt, path);
            return path != nullptr;
        });
    });
}

CMPIStatus KelvoraCIMEnumInstances(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *rslt,
                                   const CMPIObjectPath *cop, const char **properties)
{
    static const char *filterKeys[] = {kKeyDeviceId, nullptr};
    return guarded([&] {
        kelvora::InFlight request;
        WaitDebug();
        ListPin served(request);
        rediscover_if_stale(served);
        if (!request_is_sensor(cop))
            return status(CMPI_RC_ERR_INVALID_CLASS);
        return return_every_gpu(served, rslt, [&](const GpuView &gpu) {
            CMPIInstance *inst = make_gpu_instance(gpu.pf_bdf, properties, filterKeys);
            if (inst == nullptr)
                return false;
            set_vfnum(inst, gpu.vf_count);
            CMReturnInstance(rslt, inst);
            return true;
        });
    });
}

CMPIStatus KelvoraCIMGetInstance(CMPIInstanceMI *, const CMPIContext *ctx, const CMPIResult *rslt,
                                 const CMPIObjectPath *cop, const char **properties)
{
    static const char *filterKeys[] = {kKeyDeviceId, nullptr};
    return guarded([&] {
        kelvora::InFlight in_flight;
        ListPin served(in_flight);
        rediscover_if_stale(served);
        const char *key = request_key(cop);
        const VfRequest request = VfRequest::from_property_list(properties);
        VfChange attempt(VfOperation::GetInstance, ctx, key, request);
        GpuView gpu;
        if (!find_requested_gpu(served, key, attempt, &gpu))
            return change_status(attempt, key);
        if (request.kind() == VfRequestKind::Refused) {
            attempt.refuse(request.refusal());
            return change_status(attempt, key);
        }
        // The client's list is a request, not a filter: all properties are returned.
        CMPIInstance *inst = nullptr;
        auto build_reply = [&] {
            inst = make_gpu_instance(gpu.pf_bdf, nullptr, filterKeys);
            return inst != nullptr;
        };
        CMPIUint32 vfnum = 0;
        if (request.kind() == VfRequestKind::Change) {
            if (!kelvora::took_effect(attempt.apply(served, gpu, build_reply)))
                return change_status(attempt, key);
            vfnum = static_cast<CMPIUint32>(request.count());
        } else if (!build_reply()) {
            return broker_object_missing();
        }
        set_vfnum(inst, vfnum);
        CMReturnInstance(rslt, inst);
        CMReturnDone(rslt);
        return status(CMPI_RC_OK);
    });
}

CMPIStatus KelvoraCIMCreateInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                                    const CMPIObjectPath *, const CMPIInstance *)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

// Opt-in (KELVORA_MODIFY_VFNUM=1): changes the VF count the instance's
// "vfnum" holds, through the same change path as GetInstance.
CMPIStatus KelvoraCIMModifyInstance(CMPIInstanceMI *, const CMPIContext *ctx,
                                    const CMPIResult *rslt, const CMPIObjectPath *cop,
                                    const CMPIInstance *ci, const char **properties)
{
    if (!kelvora::modify_changes_vf_count())
        return status(CMPI_RC_ERR_NOT_SUPPORTED);
    return guarded([&] {
        kelvora::InFlight in_flight;
        ListPin served(in_flight);
        rediscover_if_stale(served);
        const char *key = request_key(cop);
        const VfRequest request =
            VfRequest::from_modified_instance(ci, properties, client_values());
        VfChange attempt(VfOperation::ModifyInstance, ctx, key, request);
        GpuView gpu;
        if (!find_requested_gpu(served, key, attempt, &gpu))
            return change_status(attempt, key);
        if (request.kind() != VfRequestKind::Change) {
            attempt.refuse(request.refusal());
            return change_status(attempt, key);
        }
        if (!kelvora::took_effect(attempt.apply(served, gpu, [] { return true; })))
            return change_status(attempt, key);
        CMReturnDone(rslt);
        return status(CMPI_RC_OK);
    });
}

CMPIStatus KelvoraCIMDeleteInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                                    const CMPIObjectPath *)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus KelvoraCIMExecQuery(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                               const CMPIObjectPath *, const char *, const char *)
{
    kelvora::log_record(LOG_INFO, "%s", "exit exec query!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    // Not an empty success: sfcb then evaluates the query itself over
    // EnumerateInstances, so a client's WQL finds the GPUs.
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

// The table and factory that the CMPI 2.0 stub macro would make, written out
// so that storing the broker is an atomic access: a factory call may come
// while requests on other threads use the broker.
static CMPIInstanceMIFT instMIFT__ = {
    kCmpiVersion,
    kCmpiVersion,
    "instanceKelvoraCIM",
    KelvoraCIMCleanup,
    KelvoraCIMEnumInstanceNames,
    KelvoraCIMEnumInstances,
    KelvoraCIMGetInstance,
    KelvoraCIMCreateInstance,
    KelvoraCIMModifyInstance,
    KelvoraCIMDeleteInstance,
    KelvoraCIMExecQuery,
};
static CMPIInstanceMI mi = {nullptr, &instMIFT__};

CMPIInstanceMI *KelvoraCIM_Create_InstanceMI(const CMPIBroker *brkr, const CMPIContext *,
                                             CMPIStatus *)
{
    adopt_broker(brkr);
    KelvoraCIMInit();
    return &mi;
}

} // extern "C"
