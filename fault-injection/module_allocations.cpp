// The allocator entry points of this executable and the accounting of the
// watched module's calls. Nothing here may allocate: it runs inside malloc.
#include "module_allocations.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

extern "C" {
// glibc's own names for its allocator. The replacements below must call these, since a plain
// malloc here would enter itself again.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace faultinjection
{
namespace
{

// The module has a handful of blocks live at once; a larger table is spare.
constexpr int kMaxOutstanding = 256;

// Both start at 0, an empty range, so no caller counts as the module until watch_module() has
// stored a span.
std::atomic<uintptr_t> module_begin{0};
std::atomic<uintptr_t> module_end{0};

// Guards the counters and the table below. It is not recursive: an allocation made by the holder
// would come back through may_allocate() or forget() and spin forever.
std::atomic_flag state_lock = ATOMIC_FLAG_INIT;
int made = 0;
int fail_index = -1;
size_t failed_request = 0;
void *outstanding[kMaxOutstanding];
int outstanding_count = 0;
bool table_overflowed = false;

class StateGuard
{
  public:
    StateGuard()
    {
        while (state_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~StateGuard() { state_lock.clear(std::memory_order_release); }
};

// Judges the immediate caller only: a block that another library allocates on the module's behalf
// has a return address outside the span and is not counted.
bool called_from_module(const void *return_address)
{
    auto address = reinterpret_cast<uintptr_t>(return_address);
    return address >= module_begin.load(std::memory_order_relaxed) &&
           address < module_end.load(std::memory_order_relaxed);
}

// Takes the next module allocation index: false when this one must fail.
bool may_allocate(size_t size)
{
    // Indexes start at 0. With fail_index 2, the calls seeing made as 0 and 1 pass, the third
    // fails and later ones pass again; -1 matches none because made counts up from 0.
    StateGuard guard;
    if (made++ != fail_index)
        return true;
    failed_request = size;
    return false;
}

void remember(void *block)
{
    StateGuard guard;
    if (outstanding_count < kMaxOutstanding)
        outstanding[outstanding_count++] = block;
    else
        table_overflowed = true;
}

// Called for blocks of any origin, so an address not in the table is simply ignored. The last
// entry fills the gap, as order does not matter: forgetting A in {A, B, C} leaves {C, B}.
void forget(void *block)
{
    StateGuard guard;
    for (int i = 0; i < outstanding_count; ++i) {
        if (outstanding[i] == block) {
            outstanding[i] = outstanding[--outstanding_count];
            return;
        }
    }
}

// The lock is taken once to decide and again to record, but not held while allocate() runs,
// because the realloc callback calls forget(), which takes it too.
template <typename Allocate> void *module_allocation(size_t size, Allocate &&allocate)
{
    if (!may_allocate(size)) {
        // The real allocator is skipped on this path, so errno has to be set here.
        errno = ENOMEM;
        return nullptr;
    }
    void *block = allocate();
    if (block != nullptr)
        remember(block);
    return block;
}

struct SegmentSearch {
    uintptr_t inside;
    uintptr_t begin;
    uintptr_t end;
};

// The span of every loadable segment of the object holding `inside`.
int find_object_span(dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<SegmentSearch *>(data);
    // Starting values that any segment replaces; an object with no loadable segment keeps begin
    // above end and matches nothing.
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        begin = start < begin ? start : begin;
        // Gaps between segments count as inside. With load address 0x7000, segments at 0x1000
        // (size 0x500) and 0x3000 (size 0x200) give 0x8000 to 0xa200.
        end = start + segment.p_memsz > end ? start + segment.p_memsz : end;
    }
    if (search->inside < begin || search->inside >= end)
        return 0;
    search->begin = begin;
    search->end = end;
    // Non-zero stops dl_iterate_phdr, which hands the value back to watch_module(); 0 moves on to
    // the next object.
    return 1;
}

} // namespace

bool watch_module(const std::string &path)
{
    // RTLD_NOLOAD yields a handle only if the module is already loaded. The caller must keep it
    // loaded, or the stored span goes stale.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    void *symbol = dlsym(handle, "KelvoraCIM_Create_InstanceMI");
    dlclose(handle); // only the reference NOLOAD added
    if (symbol == nullptr)
        return false;
    SegmentSearch search{reinterpret_cast<uintptr_t>(symbol), 0, 0};
    if (dl_iterate_phdr(find_object_span, &search) == 0)
        return false;
    module_begin = search.begin;
    module_end = search.end;
    return true;
}

// Blocks still live from before drop out of the count, and freeing them later changes nothing.
void start_counting(int fail_at)
{
    StateGuard guard;
    made = 0;
    fail_index = fail_at;
    failed_request = 0;
    outstanding_count = 0;
    table_overflowed = false;
}

int allocations_made()
{
    StateGuard guard;
    return made;
}

int allocations_outstanding()
{
    StateGuard guard;
    // After an overflow the answer stays at 257 until the next start_counting(), so untracked
    // blocks cannot pass for a count of zero.
    return table_overflowed ? kMaxOutstanding + 1 : outstanding_count;
}

size_t failed_size()
{
    StateGuard guard;
    return failed_request;
}

} // namespace faultinjection

using faultinjection::called_from_module;
using faultinjection::forget;
using faultinjection::module_allocation;

// noinline keeps __builtin_return_address(0) the allocator's caller.
extern "C" {

__attribute__((noinline)) void *malloc(size_t size)
{
    if (!called_from_module(__builtin_return_address(0)))
        return __libc_malloc(size);
    return module_allocation(size, [&] { return __libc_malloc(size); });
}

__attribute__((noinline)) void *calloc(size_t count, size_t size)
{
    if (!called_from_module(__builtin_return_address(0)))
        return __libc_calloc(count, size);
    // The product serves only as the size reported by failed_size(); the real calloc receives both
    // factors.
    return module_allocation(count * size, [&] { return __libc_calloc(count, size); });
}

__attribute__((noinline)) void *realloc(void *block, size_t size)
{
    if (!called_from_module(__builtin_return_address(0)))
        return __libc_realloc(block, size);
    return module_allocation(size, [&] {
        void *moved = __libc_realloc(block, size);
        // The old entry goes before module_allocation() records the result, so a block resized in
        // place is still listed once. On failure the old block stays valid and listed.
        if (moved != nullptr && block != nullptr)
            forget(block);
        return moved;
    });
}

// The caller passes a power of two that is a multiple of sizeof(void *).
__attribute__((noinline)) int posix_memalign(void **out, size_t alignment, size_t size)
{
    void *block = called_from_module(__builtin_return_address(0))
                      ? module_allocation(size, [&] { return __libc_memalign(alignment, size); })
                      : __libc_memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

// The caller is not checked, so a module block released by other code, such as the broker, also
// counts as returned.
void free(void *block)
{
    if (block != nullptr)
        forget(block);
    __libc_free(block);
}

} // extern "C"
