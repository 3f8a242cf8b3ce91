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

// A list as enumerations and lookups read it without a lock: an odd
// sequence number marks the list being rewritten, and a reader whose copy
// overlapped a rewrite copies again, so a reader always gets one whole list.
// Written only under the records lock.
struct PublishedList {
    std::atomic<uint32_t> sequence{0};
    std::atomic<size_t> count{0};
    std::atomic<uint64_t> pf_bdf[KELVORA_DEVICE_COUNT] = {}; // the address field's 8 bytes
    std::atomic<uint32_t> vf_count[KELVORA_DEVICE_COUNT] = {};
    std::atomic<kelvora_cim_dev_node_t *> node[KELVORA_DEVICE_COUNT] = {};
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

// Records numbered so far; see next_record_number().
std::atomic<uint64_t> records_numbered{0};

// Under the records lock: each device file's latest record (the one numbered
// last of those its reads answered) and its number, for the lists published
// later and for a change to check the GPU is still there; and the number of
// its latest read that found no record, for the lists published later.
struct LatestRecord {
    uint64_t number = 0;
    kelvora_device_info_t record;
    uint64_t found_none = 0;
};
LatestRecord latest_records[KELVORA_DEVICE_COUNT];

} // namespace

struct Generation {
    constexpr Generation() = default;
    constexpr explicit Generation(State initial) : state(initial), permanent(true) {}

    PinSlot pins[kPinSlots];
    std::atomic<int> state{kFree};
    const bool permanent = false; // the empty generation, served when there is no list

    // Under the records lock: the list, where its discovery found no record,
    // and for each of its nodes in order its device index, its
    // record's number and the number of a later read that found no record
    // (0: none); the generations that have a list are linked.
    kelvora_cim_dev_list_t *list = nullptr;
    FoundNone found_none = {};
    kelvora_cim_dev_node_t *nodes[KELVORA_DEVICE_COUNT] = {};
    size_t devices[KELVORA_DEVICE_COUNT] = {};
    uint64_t numbers[KELVORA_DEVICE_COUNT] = {};
    uint64_t no_record[KELVORA_DEVICE_COUNT] = {};
    size_t listed = 0;
    Generation *next_listing = nullptr;
    Generation *previous_listing = nullptr;

    // Under the release lock, while free.
    Generation *next_spare = nullptr;

    // Lock-free for pinned readers. A listed node stays while the
    // generation can be pinned.
    PublishedList published;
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

bool same_address(const kelvora_device_info_t &a, const kelvora_device_info_t &b) noexcept
{
    return strncmp(a.pfBDF, b.pfBDF, KELVORA_BDF_SIZE) == 0;
}

// Under the records lock: whether a read of entry i's device file found no
// record after its record was read.
bool found_gone(const Generation &generation, size_t i) noexcept
{
    return generation.no_record[i] > generation.numbers[i];
}

// Under the records lock: whether entry i is listed. Where two entries'
// records name one address, the GPU is at the device file whose record was
// produced later; the other is passed over until a discovery reads it again.
bool listed_entry(const Generation &generation, size_t i) noexcept
{
    if (found_gone(generation, i))
        return false;
    for (size_t j = 0; j < generation.listed; ++j) {
        if (j != i && !found_gone(generation, j) && generation.numbers[j] > generation.numbers[i] &&
            same_address(generation.nodes[j]->dev_info, generation.nodes[i]->dev_info))
            return false;
    }
    return true;
}

// Under the records lock: the generation's list as readers see it, in list
// order. Release stores: a reader that sees any new value also sees the odd
// sequence number stored before it.
void publish(Generation &generation) noexcept
{
    PublishedList &view = generation.published;
    const uint32_t sequence = view.sequence.load(std::memory_order_relaxed);
    view.sequence.store(sequence + 1, std::memory_order_relaxed);
    size_t count = 0;
    for (size_t i = 0; i < generation.listed; ++i) {
        if (!listed_entry(generation, i))
            continue;
        const kelvora_device_info_t &info = generation.nodes[i]->dev_info;
        uint64_t pf_bdf = 0;
        memcpy(&pf_bdf, info.pfBDF, sizeof pf_bdf);
        view.pf_bdf[count].store(pf_bdf, std::memory_order_release);
        view.vf_count[count].store(info.vfCount, std::memory_order_release);
        view.node[count].store(generation.nodes[i], std::memory_order_release);
        ++count;
    }
    view.count.store(count, std::memory_order_release);
    view.sequence.store(sequence + 2, std::memory_order_release);
}

// Copies entry i of the published list into view.
void read_entry(const PublishedList &list, size_t i, GpuView *view) noexcept
{
    const uint64_t pf_bdf = list.pf_bdf[i].load(std::memory_order_acquire);
    memcpy(view->pf_bdf, &pf_bdf, KELVORA_BDF_SIZE);
    view->pf_bdf[KELVORA_BDF_SIZE] = '\0';
    view->vf_count = list.vf_count[i].load(std::memory_order_acquire);
    view->node = list.node[i].load(std::memory_order_acquire);
}

// An address text as a published address field must hold it to match: the
// field's text is its bytes up to the first NUL, so a match has the text's
// characters and, when they leave room, a NUL after them; whatever follows
// that NUL does not count.
struct AddressPattern {
    uint64_t bytes = 0; // the text, zero-padded
    uint64_t mask = 0;  // the bytes that must equal it
};

// The word whose bytes in memory are the text's first `length` bytes (at most
// a word's), then NULs. Built in registers: a word loaded just after the
// stores that built it would wait for them.
uint64_t text_word(const char *text, size_t length) noexcept
{
    constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (length >= sizeof(uint32_t)) {
        uint32_t low = 0;
        uint32_t high = 0; // the last four bytes, overlapping `low` in a shorter text
        memcpy(&low, text, sizeof low);
        memcpy(&high, text + length - sizeof high, sizeof high);
        return kLittleEndian ? low | uint64_t{high} << 8 * (length - sizeof high)
                             : uint64_t{low} << 32 | uint64_t{high} << 8 * (8 - length);
    }
    uint64_t word = 0;
    for (size_t i = 0; i < length; ++i)
        word |= uint64_t{static_cast<unsigned char>(text[i])}
                << (kLittleEndian ? 8 * i : 56 - 8 * i);
    return word;
}

// False for a text longer than the field, which no published address holds.
bool address_pattern(const char *pf_bdf, AddressPattern *pattern) noexcept
{
    static_assert(sizeof pattern->bytes == KELVORA_BDF_SIZE, "an address field is one word");
    // Read from offset 8 - n: n bytes set, then none.
    static const unsigned char set_then_clear[2 * KELVORA_BDF_SIZE] = {0xff, 0xff, 0xff, 0xff,
                                                                       0xff, 0xff, 0xff, 0xff};
    const size_t length = strnlen(pf_bdf, KELVORA_BDF_SIZE + 1);
    if (length > KELVORA_BDF_SIZE)
        return false;
    const size_t compared = length < KELVORA_BDF_SIZE ? length + 1 : KELVORA_BDF_SIZE;
    pattern->bytes = text_word(pf_bdf, length);
    memcpy(&pattern->mask, set_then_clear + KELVORA_BDF_SIZE - compared, sizeof pattern->mask);
    return true;
}

// Copies the published list into views; returns its count. The entries
// copied are all of one version of it.
size_t read_published(const PublishedList &list, GpuView (&views)[KELVORA_DEVICE_COUNT]) noexcept
{
    for (;;) {
        const uint32_t before = list.sequence.load(std::memory_order_acquire);
        size_t count = list.count.load(std::memory_order_acquire);
        count = count < KELVORA_DEVICE_COUNT ? count : KELVORA_DEVICE_COUNT;
        for (size_t i = 0; i < count; ++i)
            read_entry(list, i, &views[i]);
        if ((before & 1) == 0 && list.sequence.load(std::memory_order_relaxed) == before)
            return count;
    }
}

// Under the records lock: entry i of the generation gets `record`, numbered
// `number`.
void rewrite(Generation &generation, size_t i, const kelvora_device_info_t &record,
             uint64_t number) noexcept
{
    if (&generation.nodes[i]->dev_info != &record)
        generation.nodes[i]->dev_info = record;
    generation.numbers[i] = number;
}

// Under the records lock: entry i, whose record is numbered `number`, takes
// its device file's latest outcome when that is a later one: its record, or
// that no record was found.
void take_latest_outcome(Generation &generation, size_t i, uint64_t number) noexcept
{
    const size_t device = generation.devices[i];
    generation.numbers[i] = number;
    generation.no_record[i] = 0;
    if (device == KELVORA_DEVICE_COUNT)
        return;
    const LatestRecord &latest = latest_records[device];
    if (latest.number > number)
        rewrite(generation, i, latest.record, latest.number);
    generation.no_record[i] = latest.found_none;
}

// Under the records lock: a device file's record numbered `number` becomes
// its latest, unless a later one is.
void note_latest(size_t device, const kelvora_device_info_t &fresh, uint64_t number) noexcept
{
    if (device < KELVORA_DEVICE_COUNT && number > latest_records[device].number)
        latest_records[device] = {number, fresh, latest_records[device].found_none};
}

// Under the records lock: a read of device file `device` (an index into
// devpathlist, or KELVORA_DEVICE_COUNT for another path) answered `fresh`,
// numbered `number`. It replaces every listed record of that device file
// produced before it, and the record of `node` if that was; a node no
// generation lists (an outside caller's own) takes it as it is.
void land(size_t device, kelvora_cim_dev_node_t *node, const kelvora_device_info_t &fresh,
          uint64_t number) noexcept
{
    note_latest(device, fresh, number);
    bool listed = false;
    for (Generation *generation = listing; generation != nullptr;
         generation = generation->next_listing) {
        bool rewritten = false;
        for (size_t i = 0; i < generation->listed; ++i) {
            const bool own = node != nullptr && generation->nodes[i] == node;
            listed = listed || own;
            const bool same_device =
                device < KELVORA_DEVICE_COUNT && generation->devices[i] == device;
            if ((own || same_device) && generation->numbers[i] < number) {
                rewrite(*generation, i, fresh, number);
                rewritten = true;
            }
        }
        if (rewritten)
            publish(*generation);
    }
    if (node != nullptr && !listed && &node->dev_info != &fresh)
        node->dev_info = fresh;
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

// Under the records lock: the first node of the list at a device file after
// `device` in devpathlist (a node at another path counts as after them all).
kelvora_cim_dev_node_t *first_node_after(kelvora_cim_dev_list_t *list, size_t device) noexcept
{
    kelvora_cim_dev_node_t *node = list->head.next;
    while (node != &list->tail && device_index(node->dev_path) <= device)
        node = node->next;
    return node;
}

// Under the records lock: links the node in before `at` (a node of the list
// or its tail sentinel).
void insert_before(kelvora_cim_dev_list_t *list, kelvora_cim_dev_node_t *at,
                   kelvora_cim_dev_node_t *node) noexcept
{
    node->prev = at->prev;
    node->next = at;
    at->prev->next = node;
    at->prev = node;
    list->node_cnt++;
}

// Under the records lock: a device file where the generation's discovery
// found no record and a later read found one gets a node with it, in
// device-file order, while the list has room; without memory it stays out.
void add_nodes_for_later_records(Generation &generation) noexcept
{
    kelvora_cim_dev_list_t *list = generation.list;
    for (size_t device = 0; device < KELVORA_DEVICE_COUNT; ++device) {
        const LatestRecord &latest = latest_records[device];
        const uint64_t found_none = generation.found_none[device];
        if (found_none == 0 || latest.number < found_none || latest.number < latest.found_none ||
            list->node_cnt >= KELVORA_DEVICE_COUNT ||
            node_of_device(list, devpathlist[device]) != nullptr)
            continue;
        auto *node = kelvora_cim_dev_create_node();
        if (node == nullptr)
            continue;
        node->dev_info = latest.record;
        strncpy(node->dev_path, devpathlist[device], sizeof node->dev_path - 1);
        node->dev_path[sizeof node->dev_path - 1] = '\0';
        insert_before(list, first_node_after(list, device), node);
    }
}

// Under the records lock: the generation lists the list's nodes as they are
// now, each with the latest outcome of its device file. A node it listed
// before keeps its record's number; any other is taken as read before.
void refill(Generation &generation) noexcept
{
    kelvora_cim_dev_list_t *list = generation.list;
    kelvora_cim_dev_node_t *nodes_before[KELVORA_DEVICE_COUNT];
    uint64_t numbers_before[KELVORA_DEVICE_COUNT];
    const size_t listed_before = generation.listed;
    memcpy(nodes_before, generation.nodes, sizeof nodes_before);
    memcpy(numbers_before, generation.numbers, sizeof numbers_before);
    add_nodes_for_later_records(generation);
    size_t count = 0;
    for (kelvora_cim_dev_node_t *node = list->head.next;
         node != &list->tail && count < KELVORA_DEVICE_COUNT; node = node->next) {
        uint64_t number = 0;
        for (size_t i = 0; i < listed_before; ++i) {
            if (nodes_before[i] == node)
                number = numbers_before[i];
        }
        generation.nodes[count] = node;
        generation.devices[count] = device_index(node->dev_path);
        take_latest_outcome(generation, count, number);
        ++count;
    }
    generation.listed = count;
    publish(generation);
}

// Under the records lock, while no request can have the generation pinned.
void fill(Generation &generation, kelvora_cim_dev_list_t *list,
          const FoundNone &found_none) noexcept
{
    generation.list = list;
    memcpy(generation.found_none, found_none, sizeof generation.found_none);
    generation.listed = 0;
    refill(generation);
    generation.previous_listing = nullptr;
    generation.next_listing = listing;
    if (listing != nullptr)
        listing->previous_listing = &generation;
    listing = &generation;
}

// Under the records lock.
kelvora_cim_dev_list_t *empty_out(Generation &generation) noexcept
{
    kelvora_cim_dev_list_t *list = generation.list;
    generation.list = nullptr;
    generation.listed = 0;
    publish(generation);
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
    return read_published(generation_->published, views);
}

// Reads only addresses up to the GPU's, as GetInstance wants one, and
// compares each as one word.
bool ListPin::find(const char *pf_bdf, GpuView *view) const noexcept
{
    AddressPattern wanted;
    if (pf_bdf == nullptr || !address_pattern(pf_bdf, &wanted))
        return false;
    const PublishedList &list = generation_->published;
    for (;;) {
        const uint32_t before = list.sequence.load(std::memory_order_acquire);
        size_t count = list.count.load(std::memory_order_acquire);
        count = count < KELVORA_DEVICE_COUNT ? count : KELVORA_DEVICE_COUNT;
        bool found = false;
        for (size_t i = 0; i < count && !found; ++i) {
            const uint64_t address = list.pf_bdf[i].load(std::memory_order_acquire);
            found = (address & wanted.mask) == wanted.bytes;
            if (found)
                read_entry(list, i, view);
        }
        if ((before & 1) == 0 && list.sequence.load(std::memory_order_relaxed) == before)
            return found;
    }
}

uint64_t next_record_number() noexcept
{
    return records_numbered.fetch_add(1) + 1;
}

bool install_list(kelvora_cim_dev_list_t *list, const FoundNone &found_none) noexcept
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
        fill(*next, list, found_none);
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
                    uint64_t number) noexcept
{
    Locked records(records_lock);
    land(device_index(node->dev_path), node, fresh, number);
}

void record_read(const char *dev_path, const kelvora_device_info_t &fresh, uint64_t number) noexcept
{
    const size_t device = device_index(dev_path);
    if (device == KELVORA_DEVICE_COUNT)
        return;
    Locked records(records_lock);
    land(device, nullptr, fresh, number);
}

void note_discovered(const char *dev_path, const kelvora_device_info_t &fresh,
                     uint64_t number) noexcept
{
    Locked records(records_lock);
    note_latest(device_index(dev_path), fresh, number);
}

void note_no_record(const char *dev_path, uint64_t number) noexcept
{
    const size_t device = device_index(dev_path);
    Locked records(records_lock);
    if (device < KELVORA_DEVICE_COUNT && number > latest_records[device].found_none)
        latest_records[device].found_none = number;
}

namespace
{

// Under the records lock: whether a generation lists the list.
bool served_list(const kelvora_cim_dev_list_t *list) noexcept
{
    for (const Generation *generation = listing; generation != nullptr;
         generation = generation->next_listing) {
        if (generation->list == list)
            return true;
    }
    return false;
}

// Under the records lock: the discovered node joins the list, or gives the
// node the list has of its device file its record (on a served list that
// node takes the latest record as the list is published again); false when
// the caller is to free it.
bool merge_node(kelvora_cim_dev_list_t *list, kelvora_cim_dev_node_t *found, bool served) noexcept
{
    kelvora_cim_dev_node_t *listed = node_of_device(list, found->dev_path);
    if (listed != nullptr) {
        if (!served)
            listed->dev_info = found->dev_info;
        return false;
    }
    if (list->node_cnt >= KELVORA_DEVICE_COUNT)
        return false;
    insert_before(list, first_node_after(list, device_index(found->dev_path)), found);
    return true;
}

// A key names a GPU when it is the whole of its address text, as requests
// also compare it with the published copies.
bool pf_bdf_equals(const kelvora_device_info_t &info, const char *pfbdf) noexcept
{
    char text[KELVORA_BDF_TEXT_SIZE];
    kelvora_pf_bdf_text(&info, text);
    return strcmp(text, pfbdf) == 0;
}

// Under the records lock: whether a generation that lists the node's list
// passes the node over.
bool passed_over(const kelvora_cim_dev_list_t *list, const kelvora_cim_dev_node_t *node) noexcept
{
    for (const Generation *generation = listing; generation != nullptr;
         generation = generation->next_listing) {
        if (generation->list != list)
            continue;
        for (size_t i = 0; i < generation->listed; ++i) {
            if (generation->nodes[i] == node)
                return !listed_entry(*generation, i);
        }
    }
    return false;
}

} // namespace

kelvora_cim_dev_node_t *find_listed_node(kelvora_cim_dev_list_t *list, const char *pf_bdf) noexcept
{
    if (list == nullptr || pf_bdf == nullptr)
        return nullptr;
    for (kelvora_cim_dev_node_t *node = list->head.next; node != &list->tail; node = node->next) {
        if (pf_bdf_equals(node->dev_info, pf_bdf) && !passed_over(list, node))
            return node;
    }
    return nullptr;
}

void merge_discovered(kelvora_cim_dev_list_t *list, kelvora_cim_dev_node_t *const *found,
                      size_t count) noexcept
{
    bool joined[KELVORA_DEVICE_COUNT] = {};
    {
        Locked records(records_lock);
        const bool served = served_list(list);
        for (size_t i = 0; i < count; ++i)
            joined[i] = merge_node(list, found[i], served);
        // A served list's nodes take the latest records, the ones just read
        // or later ones, and the list is published whole.
        for (Generation *generation = listing; generation != nullptr;
             generation = generation->next_listing) {
            if (generation->list == list)
                refill(*generation);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (!joined[i])
            free(found[i]);
    }
}

namespace
{

// Whether the device file's latest record, served or not yet, names the GPU:
// a discovery may have read another GPU there since the served list was.
bool latest_record_names(const char *dev_path, const char *pf_bdf) noexcept
{
    const size_t device = device_index(dev_path);
    if (device == KELVORA_DEVICE_COUNT)
        return true;
    Locked records(records_lock);
    return pf_bdf_equals(latest_records[device].record, pf_bdf);
}

} // namespace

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
        if (!latest_record_names(dev_path, target.pf_bdf))
            return DeviceChange::Gone;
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

// Likewise for reads.
pthread_mutex_t read_locks[KELVORA_DEVICE_COUNT + 1] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

} // namespace

GpuTurn::GpuTurn(const char *dev_path) noexcept : Locked(turn_locks[device_index(dev_path)]) {}

ReadTurn::ReadTurn(const char *dev_path) noexcept : Locked(read_locks[device_index(dev_path)]) {}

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
