#pragma once
// The machine's memory as the core needs to know it: how much there is, to size the budget of what clients
// may make us hold, and giving freed memory back once an attack is over.

#include <cstdint>

// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t PhysicalMemoryBytes();

// Hands the allocator's free pages back to the system. A heap that grew for thousands of clients' buffers
// otherwise keeps its size after they are gone: the pages are free to us, not to the machine.
void ReturnFreeMemoryToSystem();
