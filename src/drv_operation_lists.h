// The device layer's serving state: which device list requests are served
// from, the lock-free copies of its records that enumerations read, and when
// a list that has been replaced may be released.
//
// A list is served through a generation. A request pins the current
// generation for as long as it runs; a discovery installs its new list as a
// new generation and retires the previous one, whose list is released by
// whoever unpins it last (at once when nobody has it pinned). So a request
// always sees one whole list, and nothing it uses is freed under it.
//
// Every rewrite of a node's record goes through replace_record(), which also
// republishes it, so the copies never disagree with the records in the list.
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

// Pins the generation current when it is made, for one request on one thread.
class ListPin
{
  public:
    ListPin() noexcept;
    ~ListPin();
    ListPin(const ListPin &) = delete;
    ListPin &operator=(const ListPin &) = delete;

    // Pins the generation current now instead, e.g. after installing one.
    void renew() noexcept;

    // The published view of every listed GPU, in list order; no lock taken.
    size_t snapshot(GpuView (&views)[KELVORA_DEVICE_COUNT]) const noexcept;
    // The first listed GPU whose address is pf_bdf, copied under the records
    // lock; false when none has it.
    bool find(const char *pf_bdf, GpuView *view) const noexcept;

  private:
    Generation *generation_;
    unsigned slot_;
};

// Installs a discovered list (null: serve no GPU) as the one new requests
// see, and retires the one served before. install_list waits while every
// generation is still pinned by requests on older lists; try_install_list
// returns false instead (the caller still owns the list then).
void install_list(kelvora_cim_dev_list_t *list) noexcept;
bool try_install_list(kelvora_cim_dev_list_t *list) noexcept;

// Whether any request is inside the provider (made a ListPin that still
// lives), whichever list it is served from.
bool requests_in_flight() noexcept;
// Waits until no request is inside the provider; by then every list that was
// retired before has been released.
void wait_for_requests_to_leave() noexcept;

// Replaces a node's record and republishes it, under the records lock. The
// node must belong to a pinned list or be one an outside caller owns.
void replace_record(kelvora_cim_dev_node_t *node, const kelvora_device_info_t &fresh) noexcept;

// Asks the driver for vfnum VFs on the node's GPU: 0, 1 (the device file
// can't be opened) or -1 (refused).
int submit_conf(const kelvora_cim_dev_node_t *node, int vfnum) noexcept;

// Re-reads the node's record into `fresh` and, when the driver answered,
// replaces the node's record with it: 0, 1 (can't open) or -1.
int refresh_record(kelvora_cim_dev_node_t *node, kelvora_device_info_t *fresh) noexcept;

// Frees a list block and its nodes.
void free_list(kelvora_cim_dev_list_t *list) noexcept;

// The first node of the list whose address is pf_bdf, or null; the caller
// holds the records lock.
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
