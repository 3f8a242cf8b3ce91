// The CIM instance provider: factory and function table, load and cleanup,
// the enumerations, retrieval, ModifyInstance, and the refused operations.
// Device access lives in drv_operation and the VF-count change that
// GetInstance and ModifyInstance share in KelvoraCIM_change; this file only
// turns them into CMPI paths, instances and statuses.
#include "KelvoraCIM.h"

#include "KelvoraCIM_change.h"
#include "KelvoraCIM_log.h"
#include "KelvoraCIM_text.h"
#include "drv_operation_lists.h"

#include <cmpimacs.h>

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
kelvora_cim_dev_list_t *dev_list;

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

// --- Discovery and the provider's life ---------------------------------------

// Load, cleanup and a rediscovery's install take turns. Requests never wait
// for a turn: they are served from whichever list is installed. The turn is a
// flag under a mutex held only to read or flip it, so that a rediscovery or
// an idle cleanup can ask for it without waiting and the module needs no C
// library newer than the oldest hosts it is shipped to (pthread_mutex_trylock
// would).
class LifecycleTurn
{
  public:
    // Waits while another load, cleanup or install has the turn.
    void take() noexcept
    {
        Locked flag(mutex_);
        while (taken_)
            pthread_cond_wait(&returned_, &mutex_);
        taken_ = true;
    }
    // False at once when the turn is taken.
    bool try_take() noexcept
    {
        Locked flag(mutex_);
        if (taken_)
            return false;
        taken_ = true;
        return true;
    }
    void give_back() noexcept
    {
        {
            Locked flag(mutex_);
            taken_ = false;
        }
        pthread_cond_broadcast(&returned_);
    }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t returned_ = PTHREAD_COND_INITIALIZER;
    bool taken_ = false;
};

LifecycleTurn lifecycle_turn;
bool serving = false; // while holding the lifecycle turn: between a load and its cleanup

// Holds the lifecycle turn for a scope, waiting for it.
class LifecycleHeld
{
  public:
    LifecycleHeld() noexcept { lifecycle_turn.take(); }
    ~LifecycleHeld() { lifecycle_turn.give_back(); }
    LifecycleHeld(const LifecycleHeld &) = delete;
    LifecycleHeld &operator=(const LifecycleHeld &) = delete;
};

// One record per factory call: a broker that drops the console (sfcbd -d)
// still tells an operator that the provider loaded, which version, and
// whether any GPU answered. `list` is not installed yet.
void log_load(const kelvora_cim_dev_list_t *list)
{
    const unsigned answered = list != nullptr ? list->node_cnt : 0;
    if (answered == 0)
        kelvora::log_record(LOG_WARNING,
                            "kelvora_cim: version %s loaded: no GPU answered at %s..%s",
                            KELVORA_VERSION, devpathlist[0], devpathlist[KELVORA_DEVICE_COUNT - 1]);
    else
        kelvora::log_record(LOG_INFO, "kelvora_cim: version %s loaded: GPUs answering: %u",
                            KELVORA_VERSION, answered);
}

// Opt-in rediscovery: with KELVORA_REFRESH_SECONDS=N in the broker's
// environment, a request that finds the last discovery older than N seconds
// first discovers again, so the provider reports what the driver says now
// even while a polling client keeps it loaded.
constexpr const char *kRefreshSecondsEnv = "KELVORA_REFRESH_SECONDS";
constexpr int64_t kMaxRefreshSeconds = INT32_MAX;

constexpr int64_t kRefreshOff = -1;
std::atomic<int64_t> refresh_after_ns{kRefreshOff};
std::atomic<int64_t> discovered_at_ns{0};

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum class SecondsSetting { Valid, NotWhole, TooLarge };

// A whole number of seconds: decimal digits only, at most kMaxRefreshSeconds.
SecondsSetting parse_seconds(const char *text, int64_t *seconds)
{
    int64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value > kMaxRefreshSeconds ? value : value * 10 + (*p - '0');
    if (p == text || *p != '\0')
        return SecondsSetting::NotWhole;
    if (value > kMaxRefreshSeconds)
        return SecondsSetting::TooLarge;
    *seconds = value;
    return SecondsSetting::Valid;
}

void report_refresh_setting(SecondsSetting setting)
{
    if (setting == SecondsSetting::NotWhole)
        kelvora::log_record(LOG_WARNING,
                            "kelvora_cim: %s is not a whole number of seconds: GPUs are "
                            "discovered only at load",
                            kRefreshSecondsEnv);
    else if (setting == SecondsSetting::TooLarge)
        kelvora::log_record(LOG_WARNING,
                            "kelvora_cim: %s is too large (at most %lld seconds): GPUs are "
                            "discovered only at load",
                            kRefreshSecondsEnv, static_cast<long long>(kMaxRefreshSeconds));
}

void read_refresh_setting()
{
    const char *text = getenv(kRefreshSecondsEnv);
    int64_t seconds = 0;
    bool enabled = false;
    if (text != nullptr && text[0] != '\0') {
        SecondsSetting setting = parse_seconds(text, &seconds);
        report_refresh_setting(setting);
        enabled = setting == SecondsSetting::Valid;
    }
    refresh_after_ns.store(enabled ? seconds * 1000000000 : kRefreshOff, std::memory_order_relaxed);
}

bool discovery_is_stale()
{
    return now_ns() - discovered_at_ns.load(std::memory_order_relaxed) >
           refresh_after_ns.load(std::memory_order_relaxed);
}

// While holding the lifecycle turn: the last rediscovery could not install its list, so
// a run of failures is reported once.
bool replacing_failed = false;

void report_replacing_failed()
{
    if (!replacing_failed)
        kelvora::log_record(
            LOG_WARNING, "%s",
            "kelvora_cim: rediscovery: the GPU list could not be replaced; the previous "
            "one is served until a later request rediscovers");
    replacing_failed = true;
}

// A probe of the device files. Its first_read also numbers discoveries in the
// order they began: only a later one replaces a served list.
struct Discovery {
    uint64_t first_read;
    kelvora_cim_dev_list_t *list; // null when memory for it can't be obtained
};

// The number of the discovery whose list is served, while holding the
// lifecycle turn.
uint64_t served_discovery = 0;

Discovery discover_gpus()
{
    Discovery found{kelvora::begin_reads(), nullptr};
    auto *list = static_cast<kelvora_cim_dev_list_t *>(malloc(sizeof(kelvora_cim_dev_list_t)));
    if (list == nullptr)
        return found;
    kelvora_cim_dev_init_list(list);
    if (enum_device(list) != KELVORA_DRV_OK)
        kelvora::log_record(LOG_ERR, "%s", "enum device failed");
    found.list = list;
    return found;
}

// While holding the lifecycle turn: `found` becomes the served list.
bool serve_discovered(const Discovery &found)
{
    if (found.list == nullptr || !kelvora::install_list(found.list, found.first_read))
        return false;
    dev_list = found.list;
    served_discovery = found.first_read;
    discovered_at_ns.store(now_ns(), std::memory_order_relaxed);
    replacing_failed = false;
    return true;
}

std::atomic<bool> rediscovering{false};

// While holding the lifecycle turn: installs a rediscovered list unless the
// provider stopped serving or a load meanwhile served a later discovery.
// Without memory for it, the list before stays served.
bool serve_rediscovered(const Discovery &found)
{
    if (!serving || found.first_read < served_discovery) {
        kelvora::free_list(found.list);
        return false;
    }
    if (serve_discovered(found))
        return true;
    kelvora::free_list(found.list);
    report_replacing_failed();
    return false;
}

// At most one rediscovery at a time; a request that finds one running is
// served from the list before it. True when this call installed a new list.
// The probe runs outside the lifecycle turn, so a load or cleanup never
// waits for its driver calls; when one came meanwhile, the rediscovered list
// is dropped. One that could not install its list does not count as done:
// the next request that finds the list stale tries again.
bool rediscover()
{
    if (!discovery_is_stale() || rediscovering.exchange(true))
        return false;
    bool installed = false;
    if (discovery_is_stale()) {
        Discovery found = discover_gpus();
        if (lifecycle_turn.try_take()) {
            installed = serve_rediscovered(found);
            lifecycle_turn.give_back();
        } else {
            kelvora::free_list(found.list);
        }
    }
    rediscovering.store(false);
    return installed;
}

// Off by default: then a request pays one load for it. A request whose
// rediscovery installed a new list is served from that one.
inline void rediscover_if_stale(ListPin &served)
{
    if (refresh_after_ns.load(std::memory_order_relaxed) != kRefreshOff && rediscover())
        served.renew();
}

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

void stop_serving()
{
    serving = false;
    dev_list = nullptr;
    kelvora::install_list(nullptr, 0);
}

// Releases nothing a request still uses. An idle unload is refused for now
// while a request is inside the provider or a load or rediscovery runs; a
// terminating broker waits for them.
CMPIStatus KelvoraCIMCleanup(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean terminating)
{
    if (terminating) {
        LifecycleHeld lifecycle;
        stop_serving();
        kelvora::wait_for_requests_to_leave();
        kelvora::release_spare_generations();
        return status(CMPI_RC_OK);
    }
    if (!lifecycle_turn.try_take())
        return status(CMPI_RC_DO_NOT_UNLOAD);
    const bool busy = kelvora::requests_in_flight();
    if (!busy) {
        stop_serving();
        kelvora::release_spare_generations();
    }
    lifecycle_turn.give_back();
    return status(busy ? CMPI_RC_DO_NOT_UNLOAD : CMPI_RC_OK);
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
        VfChange attempt(VfOperation::GetInstance, ctx, key,
                         VfRequest::from_property_list(properties));
        const VfRequest &request = attempt.request();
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
        VfChange attempt(VfOperation::ModifyInstance, ctx, key,
                         VfRequest::from_modified_instance(ci, properties, client_values()));
        const VfRequest &request = attempt.request();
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

// A load without cleanup since the last one replaces the list; the one
// before is released once no request uses it.
void KelvoraCIMInit(void)
{
    LifecycleHeld lifecycle;
    kelvora::write_literal(STDERR_FILENO,
                           "kelvora_cim:KelvoraCIMInit:  initialize the  Provider.\n\n");
    read_refresh_setting();
    // No rediscovery installs while this holds the turn, so its list is the
    // latest. Without memory for it, no GPU is served.
    Discovery found = discover_gpus();
    log_load(found.list);
    if (!serve_discovered(found)) {
        kelvora::free_list(found.list);
        kelvora::install_list(nullptr, 0);
        dev_list = nullptr;
    }
    serving = true;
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
