// Which device list requests are served from, and when a replaced one is
// released. See drv_operation_lists.h for the model.
#include "drv_operation_lists.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

namespace kelvora
{

namespace
{

// Pins held across driver calls: at most one change per GPU (changes take
// turns), each maybe on a generation of its own. Beside those, the served
// generation, the one before it (reads that began before the last install
// may still have it pinned; installs are a whole probe apart) and one to
// install. So an install never waits for a driver call, and hardly ever for
// a read, which does none.
constexpr size_t kGenerations = KELVORA_DEVICE_COUNT + 3;

// Pins are counted per slot, one slot per CPU (modulo the count), so
// requests on different CPUs do not write one shared cache line.
constexpr unsigned kPinSlots = 32;

enum State : int { kFree, kServed, kRetired };

struct alignas(64) PinSlot {
    std::atomic<uint32_t> count{0};
};

// One listed GPU as enumerations read it without a lock: an odd sequence
// number marks an entry being rewritten, and a reader whose copy overlapped
// a rewrite copies again. Written only under the records lock.
struct PublishedGpu {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint64_t> pf_bdf{0}; // the address field's 8 bytes
    std::atomic<uint32_t> vf_count{0};
};

pthread_mutex_t records_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards the generations' states and their release; never taken while the
// records lock is held.
pthread_mutex_t release_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t released = PTHREAD_COND_INITIALIZER;

} // namespace

struct Generation {
    constexpr Generation() = default;
    constexpr explicit Generation(State initial) : state(initial), permanent(true) {}

    PinSlot pins[kPinSlots];
    std::atomic<int> state{kFree};
    const bool permanent = false; // the empty generation, served when there is no list

    // Under the records lock: the list, its nodes in order.
    kelvora_cim_dev_list_t *list = nullptr;
    kelvora_cim_dev_node_t *nodes[KELVORA_DEVICE_COUNT] = {};
    size_t listed = 0;

    // Lock-free for pinned readers.
    PublishedGpu published[KELVORA_DEVICE_COUNT];
    std::atomic<size_t> published_count{0};
};

namespace
{

Generation empty_generation{kServed};
Generation generations[kGenerations];
std::atomic<Generation *> current{&empty_generation};

// Requests inside the provider, whatever list they are served from: a
// request keeps its count from before it pins until after it unpins, also
// while it moves to a newer list. Cleanup judges "in flight" by these alone.
PinSlot in_flight[kPinSlots];
// Cleanups waiting for the requests in flight to leave.
std::atomic<int> leave_waiters{0};
// The slot of the CPU the request starts on: requests running on different
// CPUs at one moment write different cache lines, and nothing is kept per
// thread for a broker whose threads come and go. A request that moves to
// another CPU meanwhile leaves through the slot it came in by.
unsigned pin_slot() noexcept
{
    int cpu = sched_getcpu();
    return cpu > 0 ? static_cast<unsigned>(cpu) % kPinSlots : 0;
}

bool any_counted(const PinSlot (&slots)[kPinSlots]) noexcept
{
    for (const PinSlot &slot : slots) {
        if (slot.count.load() != 0)
            return true;
    }
    return false;
}

// Under the records lock.
void publish(PublishedGpu &entry, const kelvora_device_info_t &info) noexcept
{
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

void read_published(const PublishedGpu &entry, GpuView *view) noexcept
{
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

// Under the records lock, while no request can have the generation pinned.
void fill(Generation &generation, kelvora_cim_dev_list_t *list) noexcept
{
    size_t count = 0;
    for (kelvora_cim_dev_node_t *node = list->head.next;
         node != &list->tail && count < KELVORA_DEVICE_COUNT; node = node->next) {
        generation.nodes[count] = node;
        publish(generation.published[count], node->dev_info);
        ++count;
    }
    generation.list = list;
    generation.listed = count;
    generation.published_count.store(count, std::memory_order_release);
}

// Under the records lock.
kelvora_cim_dev_list_t *empty_out(Generation &generation) noexcept
{
    kelvora_cim_dev_list_t *list = generation.list;
    generation.published_count.store(0, std::memory_order_release);
    generation.list = nullptr;
    generation.listed = 0;
    return list;
}

// Under the release lock.
void release_if_unpinned_locked(Generation &generation) noexcept
{
    if (generation.state.load() != kRetired || any_counted(generation.pins))
        return;
    kelvora_cim_dev_list_t *list;
    {
        Locked records(records_lock);
        list = empty_out(generation);
    }
    free_list(list);
    generation.state.store(kFree);
    pthread_cond_broadcast(&released);
}

void release_if_unpinned(Generation &generation) noexcept
{
    Locked lock(release_lock);
    release_if_unpinned_locked(generation);
}

void unpin(Generation *generation, unsigned slot) noexcept
{
    generation->pins[slot].count.fetch_sub(1);
    if (generation->state.load() == kRetired)
        release_if_unpinned(*generation);
}

Generation *pin(unsigned slot) noexcept
{
    for (;;) {
        Generation *generation = current.load();
        generation->pins[slot].count.fetch_add(1);
        // Pinned before it was replaced: whoever retires it sees the pin.
        if (current.load() == generation)
            return generation;
        unpin(generation, slot);
    }
}

// Under the release lock.
Generation *free_generation() noexcept
{
    for (Generation &generation : generations) {
        if (generation.state.load() == kFree)
            return &generation;
    }
    return nullptr;
}

// Under the release lock: `next` becomes the served generation.
void serve(Generation *next) noexcept
{
    Generation *previous = current.exchange(next);
    if (previous->permanent)
        return;
    previous->state.store(kRetired);
    release_if_unpinned_locked(*previous);
}

bool install(kelvora_cim_dev_list_t *list, bool wait) noexcept
{
    Locked lock(release_lock);
    if (list == nullptr) {
        serve(&empty_generation);
        return true;
    }
    Generation *next = free_generation();
    while (next == nullptr) {
        if (!wait)
            return false;
        pthread_cond_wait(&released, &release_lock);
        next = free_generation();
    }
    {
        Locked records(records_lock);
        fill(*next, list);
    }
    next->state.store(kServed);
    serve(next);
    return true;
}

} // namespace

InFlight::InFlight() noexcept : slot_(pin_slot())
{
    in_flight[slot_].count.fetch_add(1);
}

InFlight::~InFlight()
{
    in_flight[slot_].count.fetch_sub(1);
    if (leave_waiters.load() != 0) {
        Locked lock(release_lock);
        pthread_cond_broadcast(&released);
    }
}

ListPin::ListPin(const InFlight &request) noexcept
    : generation_(pin(request.slot())), slot_(request.slot())
{
}

ListPin::~ListPin()
{
    unpin(generation_, slot_);
}

void ListPin::renew() noexcept
{
    Generation *next = pin(slot_);
    if (next->permanent && !generation_->permanent) {
        unpin(next, slot_);
        return;
    }
    unpin(generation_, slot_);
    generation_ = next;
}

// The empty generation is never released, so it stands in while the request
// waits: renew() then moves to whatever is current.
void ListPin::leave() noexcept
{
    Generation *left = generation_;
    empty_generation.pins[slot_].count.fetch_add(1);
    generation_ = &empty_generation;
    unpin(left, slot_);
}

size_t ListPin::snapshot(GpuView (&views)[KELVORA_DEVICE_COUNT]) const noexcept
{
    size_t count = generation_->published_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i)
        read_published(generation_->published[i], &views[i]);
    return count;
}

bool ListPin::find(const char *pf_bdf, GpuView *view) const noexcept
{
    Locked records(records_lock);
    kelvora_cim_dev_node_t *node = find_listed_node(generation_->list, pf_bdf);
    if (node == nullptr)
        return false;
    view->node = node;
    kelvora_pf_bdf_text(&node->dev_info, view->pf_bdf);
    view->vf_count = node->dev_info.vfCount;
    return true;
}

void install_list(kelvora_cim_dev_list_t *list) noexcept
{
    install(list, true);
}

bool try_install_list(kelvora_cim_dev_list_t *list) noexcept
{
    return install(list, false);
}

bool requests_in_flight() noexcept
{
    return any_counted(in_flight);
}

void wait_for_requests_to_leave() noexcept
{
    Locked lock(release_lock);
    leave_waiters.fetch_add(1);
    while (requests_in_flight())
        pthread_cond_wait(&released, &release_lock);
    leave_waiters.fetch_sub(1);
}

void replace_record(kelvora_cim_dev_node_t *node, const kelvora_device_info_t &fresh) noexcept
{
    Locked records(records_lock);
    node->dev_info = fresh;
    for (Generation &generation : generations) {
        for (size_t i = 0; i < generation.listed; ++i) {
            if (generation.nodes[i] == node)
                publish(generation.published[i], fresh);
        }
    }
}

void add_listed_node(kelvora_cim_dev_list_t *list, kelvora_cim_dev_node_t *node) noexcept
{
    Locked records(records_lock);
    kelvora_cim_dev_add_node(list, node);
    for (Generation &generation : generations) {
        if (generation.list != list || generation.listed == KELVORA_DEVICE_COUNT)
            continue;
        // Published before the count that makes readers see it.
        generation.nodes[generation.listed] = node;
        publish(generation.published[generation.listed], node->dev_info);
        ++generation.listed;
        generation.published_count.store(generation.listed, std::memory_order_release);
    }
}

uint32_t listed_count(const kelvora_cim_dev_list_t *list) noexcept
{
    Locked records(records_lock);
    return list->node_cnt;
}

DeviceChange change_vf_count(ListPin &served, const GpuView &found, int count,
                             uint32_t *reported) noexcept
{
    GpuView target = found;
    char dev_path[KELVORA_DEV_PATH_SIZE];
    for (;;) {
        // The found node may be released once the list is left: keep its path.
        memcpy(dev_path, target.node->dev_path, sizeof dev_path);
        served.leave();
        GpuTurn turn(dev_path);
        served.renew();
        GpuView now;
        if (!served.find(target.pf_bdf, &now))
            return DeviceChange::Gone;
        // A rediscovery while it waited may have found the GPU at another
        // device file; then it waits for that one's turn instead.
        if (strncmp(now.node->dev_path, dev_path, sizeof dev_path) != 0) {
            target = now;
            continue;
        }
        switch (submit_conf(now.node, count)) {
        case KELVORA_DRV_OK:
            break;
        case KELVORA_DRV_NO_DEVICE:
            return DeviceChange::NoDevice;
        default:
            return DeviceChange::Refused;
        }
        kelvora_device_info_t fresh;
        if (refresh_record(now.node, &fresh) != KELVORA_DRV_OK)
            return DeviceChange::AcceptedRefreshFailed;
        *reported = fresh.vfCount;
        return DeviceChange::Accepted;
    }
}

namespace
{

// One per device file, and one for nodes an outside caller made at any other path.
pthread_mutex_t turn_locks[KELVORA_DEVICE_COUNT + 1] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

pthread_mutex_t &turn_lock_of(const char *dev_path) noexcept
{
    size_t index = 0;
    while (index < KELVORA_DEVICE_COUNT && strcmp(devpathlist[index], dev_path) != 0)
        ++index;
    return turn_locks[index];
}

} // namespace

GpuTurn::GpuTurn(const char *dev_path) noexcept : Locked(turn_lock_of(dev_path)) {}

void free_list(kelvora_cim_dev_list_t *list) noexcept
{
    if (list == nullptr)
        return;
    kelvora_cim_dev_node_t *node = list->head.next;
    while (node != &list->tail) {
        kelvora_cim_dev_node_t *next = node->next;
        free(node);
        node = next;
    }
    free(list);
}

RecordsGuard::RecordsGuard() noexcept
{
    pthread_mutex_lock(&records_lock);
}

RecordsGuard::~RecordsGuard()
{
    pthread_mutex_unlock(&records_lock);
}

} // namespace kelvora
