#include <windows.h>

#include "platform/memory.h"

std::uint64_t PhysicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// The C library allocates from the process heap; compacting it decommits the free blocks it can.
void ReturnFreeMemoryToSystem() {
    ::HeapCompact(::GetProcessHeap(), 0);
}
