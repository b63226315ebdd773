#include <malloc.h>
#include <unistd.h>

#include "platform/memory.h"

std::uint64_t PhysicalMemoryBytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
               : 0;
}

// glibc gives back only the top of the heap by itself; the trim also returns free pages in its middle.
void ReturnFreeMemoryToSystem() {
    ::malloc_trim(0);
}
