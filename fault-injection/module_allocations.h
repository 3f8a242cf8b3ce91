// Accounting and failure of the allocations one shared object makes.
//
// The executable defines malloc, calloc, realloc, posix_memalign and free (forwarding to
// glibc's own entry points), so every object in the process, a dlopen'ed
// module included, reaches them. A call counts as the module's when its
// return address lies in the module's mapped segments: the broker's,
// libstdc++'s and libc's allocations pass through untouched.
#pragma once

#include <cstddef>
#include <string>

namespace faultinjection
{

// Watches the object file at `path`, which must already be loaded. False if
// it is not.
bool watch_module(const std::string &path);

// Zeroes the counts and forgets outstanding blocks; the module allocation
// with index `fail_at` (0 = the next one) returns null, -1 none.
void start_counting(int fail_at);

// Module allocations asked for since start_counting, the failed one included.
int allocations_made();
// Blocks the module obtained and has not freed yet.
int allocations_outstanding();
// The size the failed allocation asked for; 0 while none has failed.
size_t failed_size();

} // namespace faultinjection
