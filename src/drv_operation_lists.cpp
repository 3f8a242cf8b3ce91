// Which device list requests are served from, and when a replaced one is
// released. See drv_operation_lists.h for the model.
#include "drv_operation_lists.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvora
{

namespace
{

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
// Guards the generations' states, their release and the spares; never taken
// while the records lock is held.
pthread_mutex_t release_lock = PTHREAD_MUTEX_INITIALIZER;
// Signalled, under the release lock, when a request leaves while a cleanup
// waits for them all.
pthread_cond_t request_left = PTHREAD_COND_INITIALIZER;

// The index of a device file in devpathlist; KELVORA_DEVICE_COUNT for any
// other path an outside caller gave a node.
size_t device_index(const char *dev_path) noexcept
{
    size_t index = 0;
    while (index < KELVORA_DEVICE_COUNT && strcmp(devpathlist[index], dev_path) != 0)
        ++index;
    return index;
}

// Reads of device files (or discoveries) begun so far; see begin_reads().
std::atomic<uint64_t> reads_begun{0};

// Under the records lock: the record of the latest-begun read of each device
// file that has answered so far, and that read's number, for a list
// installed later.
struct LatestRead {
    uint64_t read = 0;
    kelvora_device_info_t record;
};
LatestRead latest_reads[KELVORA_DEVICE_COUNT];

} // namespace

struct Generation {
    constexpr Generation() = default;
    constexpr explicit Generation(State initial) : state(initial), permanent(true) {}

    PinSlot pins[kPinSlots];
    std::atomic<int> state{kFree};
    const bool permanent = false; // the empty generation, served when there is no list

    // Its list's nodes in order. Each is stored under the records lock before
    // the count that publishes its entry, and stays while the generation can
    // be pinned, so a pinned reader takes it without the lock.
    kelvora_cim_dev_node_t *nodes[KELVORA_DEVICE_COUNT] = {};

    // Under the records lock: the list, each node's device index and the
    // number of the read its record came from; the generations that have a
    // list are linked.
    kelvora_cim_dev_list_t *list = nullptr;
    size_t devices[KELVORA_DEVICE_COUNT] = {};
    uint64_t reads[KELVORA_DEVICE_COUNT] = {};
    size_t listed = 0;
    Generation *next_listing = nullptr;
    Generation *previous_listing = nullptr;

    // Under the release lock, while free.
    Generation *next_spare = nullptr;

    // Lock-free for pinned readers.
    PublishedGpu published[KELVORA_DEVICE_COUNT];
    std::atomic<size_t> published_count{0};
};

namespace
{

Generation empty_generation{kServed};
std::atomic<Generation *> current{&empty_generation};
// Under the records lock: every generation with a list.
Generation *listing = nullptr;
// Under the release lock: released generations, kept because a request may
// still read one it saw current (see release_spare_generations).
Generation *spares = nullptr;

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

// Under the records lock: entry i of the generation gets `record`, read by
// read number `read`.
void rewrite(Generation &generation, size_t i, const kelvora_device_info_t &record,
             uint64_t read) noexcept
{
    if (&generation.nodes[i]->dev_info != &record)
        generation.nodes[i]->dev_info = record;
    generation.reads[i] = read;
    publish(generation.published[i], record);
}

// Under the records lock: entry i of the generation, whose own record was
// read as number `read`, gets the record of the latest-begun read of its
// device file that has answered, its own when none began later.
void take_latest_record(Generation &generation, size_t i, const kelvora_device_info_t &own,
                        uint64_t read) noexcept
{
    const size_t device = generation.devices[i];
    if (device < KELVORA_DEVICE_COUNT && latest_reads[device].read > read)
        rewrite(generation, i, latest_reads[device].record, latest_reads[device].read);
    else
        rewrite(generation, i, own, read);
}

// Under the records lock: a read of device file `device` (an index into
// devpathlist, or KELVORA_DEVICE_COUNT for another path) that began as number
// `read` answered `fresh`. It replaces every listed record of that device
// file whose read began earlier, whatever GPU address either holds, and the
// record of `node` if its read began earlier; a node no generation lists (an
// outside caller's own) takes it as it is.
void land(size_t device, kelvora_cim_dev_node_t *node, const kelvora_device_info_t &fresh,
          uint64_t read) noexcept
{
    if (device < KELVORA_DEVICE_COUNT && read > latest_reads[device].read)
        latest_reads[device] = {read, fresh};
    bool listed = false;
    for (Generation *generation = listing; generation != nullptr;
         generation = generation->next_listing) {
        for (size_t i = 0; i < generation->listed; ++i) {
            const bool own = node != nullptr && generation->nodes[i] == node;
            listed = listed || own;
            const bool same_device =
                device < KELVORA_DEVICE_COUNT && generation->devices[i] == device;
            if ((own || same_device) && generation->reads[i] < read)
                rewrite(*generation, i, fresh, read);
        }
    }
    if (node != nullptr && !listed && &node->dev_info != &fresh)
        node->dev_info = fresh;
}

// Under the records lock, while no request can have the generation pinned.
// Every read of a device file landed as it answered, so each node takes the
// record of the latest-begun read of its device file.
void fill(Generation &generation, kelvora_cim_dev_list_t *list) noexcept
{
    size_t count = 0;
    for (kelvora_cim_dev_node_t *node = list->head.next;
         node != &list->tail && count < KELVORA_DEVICE_COUNT; node = node->next) {
        generation.nodes[count] = node;
        generation.devices[count] = device_index(node->dev_path);
        take_latest_record(generation, count, node->dev_info, 0);
        ++count;
    }
    generation.list = list;
    generation.listed = count;
    generation.published_count.store(count, std::memory_order_release);
    generation.previous_listing = nullptr;
    generation.next_listing = listing;
    if (listing != nullptr)
        listing->previous_listing = &generation;
    listing = &generation;
}

// Under the records lock: the list's node of that device file, or null.
kelvora_cim_dev_node_t *node_of_device(kelvora_cim_dev_list_t *list, const char *dev_path) noexcept
{
    for (kelvora_cim_dev_node_t *node = list->head.next; node != &list->tail; node = node->next) {
        if (strncmp(node->dev_path, dev_path, KELVORA_DEV_PATH_SIZE) == 0)
            return node;
    }
    return nullptr;
}

// Under the records lock.
kelvora_cim_dev_list_t *empty_out(Generation &generation) noexcept
{
    kelvora_cim_dev_list_t *list = generation.list;
    generation.published_count.store(0, std::memory_order_release);
    generation.list = nullptr;
    generation.listed = 0;
    if (generation.previous_listing != nullptr)
        generation.previous_listing->next_listing = generation.next_listing;
    else
        listing = generation.next_listing;
    if (generation.next_listing != nullptr)
        generation.next_listing->previous_listing = generation.previous_listing;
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
    generation.next_spare = spares;
    spares = &generation;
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

// A generation's memory is never freed while a request may be in here: one
// that read `current` just before an install may still count itself on it.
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

// Under the release lock: a spare generation, or a new one; null without
// memory for it.
Generation *unused_generation() noexcept
{
    if (spares != nullptr) {
        Generation *spare = spares;
        spares = spare->next_spare;
        return spare;
    }
    void *memory = nullptr;
    if (posix_memalign(&memory, alignof(Generation), sizeof(Generation)) != 0)
        return nullptr;
    return new (memory) Generation;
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
        pthread_cond_broadcast(&request_left);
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
    if (pf_bdf == nullptr)
        return false;
    size_t count = generation_->published_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        GpuView listed;
        read_published(generation_->published[i], &listed);
        if (strcmp(listed.pf_bdf, pf_bdf) == 0) {
            listed.node = generation_->nodes[i];
            *view = listed;
            return true;
        }
    }
    return false;
}

uint64_t begin_reads() noexcept
{
    return reads_begun.fetch_add(1) + 1;
}

bool install_list(kelvora_cim_dev_list_t *list) noexcept
{
    Locked lock(release_lock);
    if (list == nullptr) {
        serve(&empty_generation);
        return true;
    }
    Generation *next = unused_generation();
    if (next == nullptr)
        return false;
    {
        Locked records(records_lock);
        fill(*next, list);
    }
    next->state.store(kServed);
    serve(next);
    return true;
}

// A request counts itself in flight before it reads `current`, and every
// spare was replaced before this look: with no request in flight now, none
// can reach a spare any more.
void release_spare_generations() noexcept
{
    Locked lock(release_lock);
    if (requests_in_flight())
        return;
    while (spares != nullptr) {
        Generation *spare = spares;
        spares = spare->next_spare;
        spare->~Generation();
        free(spare);
    }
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
        pthread_cond_wait(&request_left, &release_lock);
    leave_waiters.fetch_sub(1);
}

void replace_record(kelvora_cim_dev_node_t *node, const kelvora_device_info_t &fresh,
                    uint64_t read) noexcept
{
    Locked records(records_lock);
    land(device_index(node->dev_path), node, fresh, read);
}

void record_read(const char *dev_path, const kelvora_device_info_t &fresh, uint64_t read) noexcept
{
    const size_t device = device_index(dev_path);
    if (device == KELVORA_DEVICE_COUNT)
        return;
    Locked records(records_lock);
    land(device, nullptr, fresh, read);
}

bool add_listed_node(kelvora_cim_dev_list_t *list, kelvora_cim_dev_node_t *node,
                     uint64_t read) noexcept
{
    Locked records(records_lock);
    const size_t device = device_index(node->dev_path);
    kelvora_cim_dev_node_t *listed = node_of_device(list, node->dev_path);
    if (listed != nullptr) {
        land(device, listed, node->dev_info, read);
        return false;
    }
    kelvora_cim_dev_add_node(list, node);
    land(device, node, node->dev_info, read);
    for (Generation *generation = listing; generation != nullptr;
         generation = generation->next_listing) {
        if (generation->list != list || generation->listed == KELVORA_DEVICE_COUNT)
            continue;
        // Published before the count that makes readers see it; a read of its
        // device file that began later and answered first wins here too.
        const size_t i = generation->listed;
        generation->nodes[i] = node;
        generation->devices[i] = device;
        take_latest_record(*generation, i, node->dev_info, read);
        ++generation->listed;
        generation->published_count.store(generation->listed, std::memory_order_release);
    }
    return true;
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
    return turn_locks[device_index(dev_path)];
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
