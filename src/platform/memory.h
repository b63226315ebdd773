#pragma once
// The machine's memory as the core needs to know it: how much there is, to size the budget of what clients
// may make us hold, and giving freed memory back once an attack is over.

#include <cstdint>

// The memory this process may use in bytes: the machine's physical memory, or less where the system
// holds the process to less (on Linux, a control group's memory.max); 0 when it cannot be told.
std::uint64_t PhysicalMemoryBytes();

// Hands the allocator's free pages back to the system. A heap that grew for thousands of clients' buffers
// otherwise keeps its size after they are gone: the pages are free to us, not to the machine.
void ReturnFreeMemoryToSystem();
