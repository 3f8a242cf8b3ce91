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

// Enough for several reloads in a row while slow requests still run on the
// lists before; installing waits (or, tried, gives up) only beyond that.
constexpr size_t kGenerations = 8;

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

ListPin::ListPin() noexcept : slot_(pin_slot())
{
    in_flight[slot_].count.fetch_add(1);
    generation_ = pin(slot_);
}

ListPin::~ListPin()
{
    unpin(generation_, slot_);
    in_flight[slot_].count.fetch_sub(1);
    if (leave_waiters.load() != 0) {
        Locked lock(release_lock);
        pthread_cond_broadcast(&released);
    }
}

// A request whose rediscovery a cleanup overtook keeps the list it has.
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
