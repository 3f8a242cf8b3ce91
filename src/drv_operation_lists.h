// The device layer's serving state: which device list requests are served
// from, the lock-free copy of it that enumerations read, when a list that has
// been replaced may be released, and each device file's turns.
//
// A list is served through a generation. A request pins the current
// generation while it uses the list; a discovery installs its new list as a
// new generation and retires the previous one, whose list is released by
// whoever unpins it last (at once when nobody has it pinned). So a request
// always sees one whole list, and nothing it uses is freed under it.
//
// A request never keeps a pin while it waits (for a debugger, or for its
// GPU's turn), only across its own work, driver calls and broker upcalls.
// Generations are allocated as lists are installed, so an install never
// waits for a request, however many are in flight: the lists alive are the
// served one and those still pinned, at most one per request in flight. A
// released generation, without its list, is kept for the next install and
// freed at cleanup, when no request can still be reading it.
//
// Reads of one device file go to the driver one at a time (its read turn),
// and each is numbered as it ends, inside that turn: of two records of a
// device file, the one with the larger number is the one the driver produced
// later. Two reads that overlapped in the driver have no such order, which
// is why they may not overlap. A read waits only for another read of the same
// device file, never for a change (the GPU's turn) nor for a reader served
// from memory.
//
// Every outcome of a read is numbered so: a record, or none (the device file
// can't be opened, or refuses), and each device file's latest outcome is kept.
// A discovery keeps its records to itself until its last read has answered,
// then its list is published whole: each device file it probed shows its
// latest outcome, the discovery's own or one read since, so whichever list
// is published last, no device file shows a GPU, or no GPU, from before an
// outcome already published. Only a change's re-read and an
// outside caller's update_node or retrieve_device_info rewrite single nodes
// of the lists alive, and only nodes whose record was produced before theirs.
// A list never names one GPU address twice: of two nodes whose records name
// it, the one whose record was produced earlier is not listed.
#ifndef KELVORA_DRV_OPERATION_LISTS_H
#define KELVORA_DRV_OPERATION_LISTS_H

#include "drv_operation.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace kelvora
{

// Holds a mutex for a scope. Plain pthread mutexes: statically initialised,
// never allocating, never throwing.
class Locked
{
  public:
    explicit Locked(pthread_mutex_t &mutex) noexcept : mutex_(mutex)
    {
        pthread_mutex_lock(&mutex_);
    }
    ~Locked() { pthread_mutex_unlock(&mutex_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

struct Generation;

// One listed GPU as a request sees it.
struct GpuView {
    kelvora_cim_dev_node_t *node = nullptr;
    char pf_bdf[KELVORA_BDF_TEXT_SIZE] = {};
    uint32_t vf_count = 0;
};

// Counts a request inside the provider for as long as it lives, whichever
// list it is served from (or none, while it waits); cleanup judges by these.
class InFlight
{
  public:
    InFlight() noexcept;
    ~InFlight();
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

    unsigned slot() const { return slot_; }

  private:
    unsigned slot_;
};

// Pins the generation current when it is made, for one request in flight.
class ListPin
{
  public:
    explicit ListPin(const InFlight &request) noexcept;
    ~ListPin();
    ListPin(const ListPin &) = delete;
    ListPin &operator=(const ListPin &) = delete;

    // Pins the generation current now instead, e.g. after installing one.
    // After leave() it pins whatever is current; otherwise a request whose
    // rediscovery a cleanup overtook keeps the list it has.
    void renew() noexcept;
    // Gives up the list before a wait: until renew(), the request is served
    // no GPU and may not use what it found before.
    void leave() noexcept;

    // The published view of every listed GPU, in list order; no lock taken.
    size_t snapshot(GpuView (&views)[KELVORA_DEVICE_COUNT]) const noexcept;
    // The first listed GPU whose address is pf_bdf, read from the published
    // view as snapshot() reads it, with its node; no lock taken. False when
    // none has it.
    bool find(const char *pf_bdf, GpuView *view) const noexcept;

  private:
    Generation *generation_;
    unsigned slot_;
};

// What became of a VF-count change.
enum class DeviceChange {
    Accepted,              // the driver took it and reported its new record
    AcceptedRefreshFailed, // the driver took it; re-reading the record failed
    NoDevice,              // the GPU's device file could not be opened
    Refused,               // the driver refused the count
    Gone,                  // the GPU was no longer listed when its turn came
};

// Asks the driver for `count` VFs on the GPU `found` (through `served`) and,
// when it took them, re-reads and republishes the GPU's record; the driver's
// count after an accepted change goes to `reported`. Waits for the GPU's
// turn with `served` left, then renews it and finds the GPU again, so the
// change lands on the list served when it reaches the driver.
DeviceChange change_vf_count(ListPin &served, const GpuView &found, int count,
                             uint32_t *reported) noexcept;

// A GPU's turn: every change sent to a GPU and every read-then-replace of its
// record hold it, one after the other; readers never take it. Keyed by
// device file, so turns on a list that a discovery has replaced still
// alternate with those on the new list.
class GpuTurn : Locked
{
  public:
    explicit GpuTurn(const char *dev_path) noexcept;
};

// A device file's read turn: request 8 on it, the number of the record it
// produced and where that record lands are all taken in it.
class ReadTurn : Locked
{
  public:
    explicit ReadTurn(const char *dev_path) noexcept;
};

// Inside a read turn, as the read ended: a number larger than any given
// before.
uint64_t next_record_number() noexcept;

// For each device file, the number of a discovery's read of it that found no
// record; 0 when that read found one, or there was none.
using FoundNone = uint64_t[KELVORA_DEVICE_COUNT];

// Installs a discovered list (null: serve no GPU) as the one new requests
// see, and retires the one served before; never waits for a request. Each
// device file shows its latest outcome: the node of one whose latest read
// found no record is not listed, and one where the discovery found none
// (`found_none`) but a later read found a record gets a node (while the list
// has room and there is memory for it). False when there was no memory for
// it (the caller still owns the list then).
bool install_list(kelvora_cim_dev_list_t *list, const FoundNone &found_none) noexcept;

// Frees the released generations kept for reuse, unless a request is inside
// the provider (one may still be about to read a generation it last saw).
void release_spare_generations() noexcept;

// Whether any request is inside the provider (made a ListPin that still
// lives), whichever list it is served from.
bool requests_in_flight() noexcept;
// Waits until no request is inside the provider; by then every list that was
// retired before has been released.
void wait_for_requests_to_leave() noexcept;

// Inside the node's read turn: the node's device file answered `fresh` as
// record `number`. It replaces the node's record and every listed record of
// the same device file produced before it; a node no list holds (an outside
// caller's own) takes it as it is. The node must belong to a pinned list or
// be one an outside caller owns.
void replace_record(kelvora_cim_dev_node_t *node, const kelvora_device_info_t &fresh,
                    uint64_t number) noexcept;
// The same for a read into a caller's buffer (retrieve_device_info); for a
// path that is not a device file's, nothing.
void record_read(const char *dev_path, const kelvora_device_info_t &fresh,
                 uint64_t number) noexcept;
// Inside the read turn: a discovery's read of the device file answered
// `fresh` as record `number`; kept as the device file's latest record for
// the lists published later, and landing in none now.
void note_discovered(const char *dev_path, const kelvora_device_info_t &fresh,
                     uint64_t number) noexcept;
// Inside the read turn: a read of the device file, numbered `number`, found
// no record (it can't be opened, or refused). Kept as its latest outcome for
// the lists published later; the lists alive keep what they list.
void note_no_record(const char *dev_path, uint64_t number) noexcept;

// Probes devpathlist in order, as enum_device does, into `list`, noting
// where it found no record.
int discover_into(kelvora_cim_dev_list_t *list, FoundNone &found_none) noexcept;

// In the node's turn: asks the driver for vfnum VFs on the node's GPU: 0, 1
// (the device file can't be opened) or -1 (refused).
int submit_conf(const kelvora_cim_dev_node_t *node, int vfnum) noexcept;

// In the node's turn: re-reads the node's record into `fresh` and, when the
// driver answered, replaces the node's record with it: 0, 1 (can't open) or -1.
int refresh_record(kelvora_cim_dev_node_t *node, kelvora_device_info_t *fresh) noexcept;

// A discovery's nodes, in device-file order, each filled by a read that
// answered. Merged into the list at once: a device file the list holds
// already gives that node its new record, any other joins the list in
// device-file order while it has room for it. A served list is published
// whole again. The nodes that did not join are freed.
void merge_discovered(kelvora_cim_dev_list_t *list, kelvora_cim_dev_node_t *const *found,
                      size_t count) noexcept;

// Frees a list block and its nodes.
void free_list(kelvora_cim_dev_list_t *list) noexcept;

// The first node of the list whose address is pf_bdf, or null, passing over
// a node a served list does not list (another's record of that address was
// produced later); the caller holds the records lock.
kelvora_cim_dev_node_t *find_listed_node(kelvora_cim_dev_list_t *list, const char *pf_bdf) noexcept;

// The records lock, for the exported lookups that read records in place.
class RecordsGuard
{
  public:
    RecordsGuard() noexcept;
    ~RecordsGuard();
    RecordsGuard(const RecordsGuard &) = delete;
    RecordsGuard &operator=(const RecordsGuard &) = delete;
};

} // namespace kelvora

#endif // KELVORA_DRV_OPERATION_LISTS_H
