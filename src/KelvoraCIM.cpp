// The CIM instance provider: factory and function table, load and cleanup,
// the enumerations, retrieval with the VF-count change, and the refused
// operations. Device access lives in drv_operation; this file only turns the
// device list into CMPI paths and instances.
#include "KelvoraCIM.h"

#include <cmpimacs.h>

#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

static const CMPIBroker *KelvoraCIMbroker;

static const char *const _ClassName = "KELVORA_CIM";
static const char *const _NameSpace = "kelvora/cimv2";
static const char *const _SuperClassName = "CIM_Sensor";

static const char *const kKeyDeviceId = "device_id";
static const char *const kPropertyPfBdf = "pf_bdf";
static const char *const kPropertyVfNum = "vfnum";

extern "C" {
kelvora_cim_dev_list_t *dev_list;

// Set to 1 while an enumeration waits for a debugger; the debugger releases
// the wait by writing 0 here; C linkage keeps its plain name for the debugger.
volatile int waitDebug; // hidden: not exported, but named in the symbol table
}

namespace
{

// A refresh replaces a node's record under records_lock, which GetInstance's
// lookup also takes. Changes on one GPU are serialized by that GPU's change
// lock, held across the driver calls (possibly slow) but never by readers.
std::mutex records_lock;
std::mutex change_locks[KELVORA_DEVICE_COUNT];

// What a request needs of one GPU, copied out of the list.
struct GpuView {
    kelvora_cim_dev_node_t *node = nullptr;
    size_t position = 0;
    char pf_bdf[KELVORA_BDF_TEXT_SIZE] = {};
    CMPIUint32 vf_count = 0;
};

GpuView view_of(kelvora_cim_dev_node_t *node, size_t position)
{
    GpuView view;
    view.node = node;
    view.position = position;
    kelvora_pf_bdf_text(&node->dev_info, view.pf_bdf);
    view.vf_count = node->dev_info.vfCount;
    return view;
}

// What enumerations report of each listed GPU, republished whenever its
// record is replaced. Enumerations read it without a lock and without writing
// shared memory, so they scale with the broker's threads: an odd sequence
// number marks an entry being rewritten, and a reader whose copy overlapped a
// rewrite copies again.
struct PublishedGpu {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint64_t> pf_bdf{0}; // the address field's 8 bytes
    std::atomic<uint32_t> vf_count{0};
};
PublishedGpu published_gpus[KELVORA_DEVICE_COUNT];
std::atomic<size_t> published_count{0};

// Writers are serialized by records_lock (or run before serving starts).
void publish(size_t position, const kelvora_device_info_t &info)
{
    PublishedGpu &entry = published_gpus[position];
    uint64_t pf_bdf = 0;
    memcpy(&pf_bdf, info.pfBDF, sizeof pf_bdf);
    uint32_t sequence = entry.sequence.load(std::memory_order_relaxed);
    // Release stores: a reader that sees either new value also sees the odd
    // sequence number stored before it.
    entry.sequence.store(sequence + 1, std::memory_order_relaxed);
    entry.pf_bdf.store(pf_bdf, std::memory_order_release);
    entry.vf_count.store(info.vfCount, std::memory_order_release);
    entry.sequence.store(sequence + 2, std::memory_order_release);
}

void publish_device_list()
{
    size_t count = 0;
    if (dev_list != nullptr) {
        for (kelvora_cim_dev_node_t *node = dev_list->head.next;
             node != &dev_list->tail && count < KELVORA_DEVICE_COUNT; node = node->next)
            publish(count++, node->dev_info);
    }
    published_count.store(count, std::memory_order_release);
}

void read_published(size_t position, GpuView *view)
{
    const PublishedGpu &entry = published_gpus[position];
    for (;;) {
        uint32_t before = entry.sequence.load(std::memory_order_acquire);
        uint64_t pf_bdf = entry.pf_bdf.load(std::memory_order_acquire);
        uint32_t vf_count = entry.vf_count.load(std::memory_order_acquire);
        if ((before & 1) == 0 && entry.sequence.load(std::memory_order_relaxed) == before) {
            memcpy(view->pf_bdf, &pf_bdf, KELVORA_BDF_SIZE);
            view->pf_bdf[KELVORA_BDF_SIZE] = '\0';
            view->vf_count = vf_count;
            return;
        }
    }
}

size_t snapshot_gpus(GpuView (&views)[KELVORA_DEVICE_COUNT])
{
    size_t count = published_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i)
        read_published(i, &views[i]);
    return count;
}

bool lookup_gpu(const char *pf_bdf, GpuView *view)
{
    std::lock_guard<std::mutex> guard(records_lock);
    kelvora_cim_dev_node_t *found = find_node_by_pf_bdf(dev_list, pf_bdf);
    if (found == nullptr)
        return false;
    size_t position = 0;
    for (kelvora_cim_dev_node_t *node = dev_list->head.next; node != found; node = node->next)
        ++position;
    *view = view_of(found, position);
    return true;
}

void release_device_list()
{
    published_count.store(0, std::memory_order_release);
    if (dev_list == nullptr)
        return;
    kelvora_cim_dev_node_t *node = dev_list->head.next;
    while (node != &dev_list->tail) {
        kelvora_cim_dev_node_t *next = node->next;
        free(node);
        node = next;
    }
    free(dev_list);
    dev_list = nullptr;
}

// --- Console output -------------------------------------------------------
// Lines go to the descriptor in one system call each: no stdio lock is held
// across the write, and concurrent requests never interleave within a line.

void write_iov(int fd, iovec *iov, int count)
{
    while (count > 0) {
        ssize_t written = writev(fd, iov, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        auto left = static_cast<size_t>(written);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

void write_text(int fd, const char *text, size_t len)
{
    iovec iov = {const_cast<char *>(text), len};
    write_iov(fd, &iov, 1);
}

template <size_t N> void write_literal(int fd, const char (&text)[N])
{
    write_text(fd, text, N - 1);
}

void print_not_found(const char *key)
{
    static const char prefix[] = "kelvora_cim: GetInstance: device_id:  ";
    static const char suffix[] = " not found!\n";
    iovec iov[] = {{const_cast<char *>(prefix), sizeof prefix - 1},
                   {const_cast<char *>(key), strlen(key)},
                   {const_cast<char *>(suffix), sizeof suffix - 1}};
    write_iov(STDERR_FILENO, iov, 3);
}

// Standard output is often a fully buffered file in a broker's provider
// process: flush so the line appears in order with the others.
void print_namespace_line(const CMPIObjectPath *cop)
{
    CMPIStatus rc = {CMPI_RC_OK, nullptr};
    CMPIString *ns = CMGetNameSpace(cop, &rc);
    const char *text = (ns != nullptr && ns->hdl != nullptr) ? CMGetCharPtr(ns) : "";
    fprintf(stdout, "Namespace:  %s\n", text);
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
    if (KelvoraCIMbroker != nullptr && KelvoraCIMbroker->eft != nullptr &&
        KelvoraCIMbroker->eft->newString != nullptr) {
        CMPIStatus ignored = status(CMPI_RC_OK);
        st.msg = CMNewString(KelvoraCIMbroker, text, &ignored);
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
    return CMClassPathIsA(KelvoraCIMbroker, cop, _SuperClassName, &rc) != 0;
}

// For CMPI_chars the value is the text pointer itself; the broker copies it.
const CMPIValue *chars_value(const char *text)
{
    return reinterpret_cast<const CMPIValue *>(text);
}

CMPIObjectPath *make_gpu_path(const char *pf_bdf)
{
    CMPIStatus rc = status(CMPI_RC_OK);
    CMPIObjectPath *path = CMNewObjectPath(KelvoraCIMbroker, _NameSpace, _ClassName, &rc);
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
    CMPIInstance *inst = CMNewInstance(KelvoraCIMbroker, path, &rc);
    if (inst == nullptr)
        return nullptr;
    CMSetPropertyFilter(inst, properties, keys);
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
CMPIStatus return_every_gpu(const CMPIResult *rslt, ReturnGpu &&return_gpu)
{
    GpuView gpus[KELVORA_DEVICE_COUNT];
    size_t count = snapshot_gpus(gpus);
    for (size_t i = 0; i < count; ++i) {
        if (!return_gpu(gpus[i]))
            return broker_object_missing();
    }
    CMReturnDone(rslt);
    return status(CMPI_RC_OK);
}

// --- The VF-count change request ------------------------------------------

enum class VfRequestKind { None, Change, Malformed };

struct VfRequest {
    VfRequestKind kind = VfRequestKind::None;
    int32_t count = 0;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool starts_like_property_name(const char *text)
{
    char c = text[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

int digit_value(char c, unsigned base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// A whole non-negative integer in strtoul's base-0 syntax (decimal, 0x hex,
// leading-0 octal, optional '+', white space around it) that fits in the
// driver's signed 32-bit count. Width-independent, so every build agrees.
bool parse_vf_count(const char *text, int32_t *count)
{
    const char *p = text;
    while (is_space(*p))
        ++p;
    if (*p == '+')
        ++p;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char *digits = p;
    int64_t value = 0;
    for (int digit; (digit = digit_value(*p, base)) >= 0; ++p) {
        value = value * base + digit;
        if (value > INT32_MAX)
            return false;
    }
    if (p == digits)
        return false;
    while (is_space(*p))
        ++p;
    if (*p != '\0')
        return false;
    *count = static_cast<int32_t>(value);
    return true;
}

// A management client routinely sends property names in the list; only a
// first entry that is a number asks for a change.
VfRequest read_vf_request(const char **properties)
{
    VfRequest request;
    if (properties == nullptr || properties[0] == nullptr ||
        starts_like_property_name(properties[0]))
        return request;
    request.kind = parse_vf_count(properties[0], &request.count) ? VfRequestKind::Change
                                                                 : VfRequestKind::Malformed;
    return request;
}

// Submits the change and refreshes the record from a temporary, so a failed
// refresh leaves the previous record in place.
bool apply_vf_count(const GpuView &gpu, int32_t count)
{
    std::lock_guard<std::mutex> change(change_locks[gpu.position]);
    if (submit_vfnum_change(gpu.node, count) != KELVORA_DRV_OK)
        return false;
    kelvora_device_info_t fresh;
    if (retrieve_device_info(&fresh, gpu.node->dev_path) == KELVORA_DRV_OK) {
        std::lock_guard<std::mutex> guard(records_lock);
        gpu.node->dev_info = fresh;
        publish(gpu.position, fresh);
    }
    return true;
}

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

} // namespace

// --- The function table ---------------------------------------------------

extern "C" {

// Prints the process numbers, or with WAIT_PROC in the environment waits
// until a debugger clears waitDebug.
static void WaitDebug(void)
{
    char line[64];
    const bool wait = getenv("WAIT_PROC") != nullptr;
    // Without WAIT_PROC the flag is already 0: reading it first keeps every
    // enumeration from writing one shared cache line.
    if (wait || __atomic_load_n(&waitDebug, __ATOMIC_SEQ_CST) != 0)
        __atomic_store_n(&waitDebug, wait ? 1 : 0, __ATOMIC_SEQ_CST);
    const char *format =
        wait ? "Waiting for vmkgdbd attach:pid=%d, ppid=%d\n" : "Current process:pid=%d, ppid=%d\n";
    int len = snprintf(line, sizeof line, format, static_cast<int>(getpid()),
                       static_cast<int>(getppid()));
    if (len < 0)
        return;
    size_t size =
        static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
    if (!wait) {
        write_text(STDERR_FILENO, line, size);
        return;
    }
    while (__atomic_load_n(&waitDebug, __ATOMIC_SEQ_CST) != 0) {
        sleep(1);
        write_text(STDERR_FILENO, line, size);
    }
}

CMPIStatus KelvoraCIMCleanup(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean)
{
    release_device_list();
    return status(CMPI_RC_OK);
}

CMPIStatus KelvoraCIMEnumInstanceNames(CMPIInstanceMI *, const CMPIContext *,
                                       const CMPIResult *rslt, const CMPIObjectPath *cop)
{
    return guarded([&] {
        WaitDebug();
        print_namespace_line(cop);
        if (!request_is_sensor(cop))
            return status(CMPI_RC_ERR_INVALID_CLASS);
        return return_every_gpu(rslt, [&](const GpuView &gpu) {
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
        WaitDebug();
        if (!request_is_sensor(cop))
            return status(CMPI_RC_ERR_INVALID_CLASS);
        return return_every_gpu(rslt, [&](const GpuView &gpu) {
            CMPIInstance *inst = make_gpu_instance(gpu.pf_bdf, properties, filterKeys);
            if (inst == nullptr)
                return false;
            set_vfnum(inst, gpu.vf_count);
            CMReturnInstance(rslt, inst);
            return true;
        });
    });
}

CMPIStatus KelvoraCIMGetInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *rslt,
                                 const CMPIObjectPath *cop, const char **properties)
{
    static const char *filterKeys[] = {kKeyDeviceId, nullptr};
    return guarded([&] {
        const char *key = request_key(cop);
        if (key == nullptr)
            return status_with_message(CMPI_RC_ERR_INVALID_PARAMETER,
                                       "the request path has no string key device_id");
        GpuView gpu;
        if (!lookup_gpu(key, &gpu)) {
            print_not_found(key);
            return status(CMPI_RC_ERR_NOT_FOUND);
        }
        VfRequest request = read_vf_request(properties);
        if (request.kind == VfRequestKind::Malformed)
            return status_with_message(CMPI_RC_ERR_INVALID_PARAMETER,
                                       "the first property-list entry is neither a property name "
                                       "nor a VF count from 0 to 2147483647");
        // The client's list is a request, not a filter: all properties are returned.
        CMPIInstance *inst = make_gpu_instance(gpu.pf_bdf, nullptr, filterKeys);
        if (inst == nullptr)
            return broker_object_missing();
        CMPIUint32 vfnum = 0;
        if (request.kind == VfRequestKind::Change) {
            if (!apply_vf_count(gpu, request.count))
                return status_with_message(CMPI_RC_ERR_FAILED,
                                           "the driver did not accept the VF count");
            vfnum = static_cast<CMPIUint32>(request.count);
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

CMPIStatus KelvoraCIMModifyInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                                    const CMPIObjectPath *, const CMPIInstance *, const char **)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus KelvoraCIMDeleteInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                                    const CMPIObjectPath *)
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus KelvoraCIMExecQuery(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                               const CMPIObjectPath *, const char *, const char *)
{
    syslog(LOG_INFO, "%s", "exit exec query!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return status(CMPI_RC_OK);
}

void KelvoraCIMInit(void)
{
    write_literal(STDERR_FILENO, "kelvora_cim:KelvoraCIMInit:  initialize the  Provider.\n\n");
    release_device_list(); // a load without cleanup since the last one
    dev_list = static_cast<kelvora_cim_dev_list_t *>(malloc(sizeof(kelvora_cim_dev_list_t)));
    if (dev_list == nullptr)
        return; // serve no GPU rather than write through a missing list
    kelvora_cim_dev_init_list(dev_list);
    if (enum_device(dev_list) != KELVORA_DRV_OK)
        syslog(LOG_ERR, "%s", "enum device failed");
    publish_device_list();
}

} // extern "C"

#pragma GCC visibility push(default)
CMInstanceMIStub(KelvoraCIM, KelvoraCIM, KelvoraCIMbroker, KelvoraCIMInit())
#pragma GCC visibility pop
