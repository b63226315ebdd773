#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/memory.h"
#include "platform/posix/control_group_memory.h"

namespace {

std::uint64_t MachineMemoryBytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
               : 0;
}

// A memory.max: a number of bytes, or "max" for none (0 here, as for a file that cannot be read).
std::uint64_t ReadLimit(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19)
        return 0;
    return std::stoull(text);
}

}  // namespace

std::uint64_t ControlGroupMemoryLimit(const std::string& ownGroups, const std::string& hierarchy) {
    std::ifstream groups(ownGroups);
    std::string line;
    std::string path;
    // Version 2 has a single line, "0::/the/group"; a version 1 hierarchy has other lines and no such one.
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0)
            path = line.substr(3);
    }
    if (path.empty() || path[0] != '/')
        return 0;
    // Every group above limits as well: the smallest limit on the way up binds.
    std::uint64_t smallest = 0;
    while (true) {
        std::uint64_t limit = ReadLimit(hierarchy + path + "/memory.max");
        if (limit > 0 && (smallest == 0 || limit < smallest))
            smallest = limit;
        if (path == "/")
            break;
        std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return smallest;
}

std::uint64_t PhysicalMemoryBytes() {
    std::uint64_t machine = MachineMemoryBytes();
    std::uint64_t group = ControlGroupMemoryLimit("/proc/self/cgroup", "/sys/fs/cgroup");
    return group == 0 ? machine : machine == 0 ? group : std::min(machine, group);
}

// glibc gives back only the top of the heap by itself; the trim also returns free pages in its middle.
void ReturnFreeMemoryToSystem() {
    ::malloc_trim(0);
}
