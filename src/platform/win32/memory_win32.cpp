#include <malloc.h>
#include <windows.h>

#include "platform/memory.h"

std::uint64_t PhysicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// msvcrt's malloc takes its blocks from a heap of its own, not from the process heap: compacting the
// process heap would leave our buffers' pages where they are. _heapmin gives back the unused memory of
// whichever heap the C library uses.
void ReturnFreeMemoryToSystem() {
    ::_heapmin();
}
