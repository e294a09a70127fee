// Memory hints.
#pragma once

#include <cstddef>

namespace platform {

// Asks the kernel to back the untouched memory at [data, data + size) with huge pages where it
// can (transparent huge pages in "madvise" mode). Filling a large fresh buffer then costs a few
// hundred page faults instead of one per 4 KiB. Only worth it for buffers of several MiB; does
// nothing where the system does not support it.
void preferHugePages(void* data, std::size_t size);

// Hands the allocator's free memory back to the system where it can (glibc: malloc_trim), after
// a burst of short-lived objects has gone; freed memory otherwise stays with the process.
void releaseFreeMemory();

}  // namespace platform
