#pragma once
// The memory a Linux control group (version 2) lets this process use: a service's MemoryMax=, a
// container's limit. The machine may have far more, and a budget sized by the machine would be met by the
// kernel's out-of-memory killer first.

#include <cstdint>
#include <string>

// The smallest memory.max on the way from the process's group (as ownGroups, /proc/self/cgroup, names it)
// up to the root of the hierarchy mounted at `hierarchy` (/sys/fs/cgroup); 0 when none sets a limit
// ("max"), or the files are not there (no version 2 hierarchy).
std::uint64_t ControlGroupMemoryLimit(const std::string& ownGroups, const std::string& hierarchy);
