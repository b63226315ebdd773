#include "platform/posix/stored_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

constexpr int kFirstPassedDescriptor = 3;

long WholeNumber(const char* text) {
    if (text == nullptr || *text == '\0')
        return -1;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 ? value : -1;
}

}  // namespace

std::map<std::string, int> TakeStoredDescriptors() {
    std::map<std::string, int> stored;
    long pid = WholeNumber(std::getenv("LISTEN_PID"));
    long count = WholeNumber(std::getenv("LISTEN_FDS"));
    const char* namesText = std::getenv("LISTEN_FDNAMES");
    std::string names = namesText != nullptr ? namesText : "";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pid != static_cast<long>(::getpid()) || count <= 0)
        return stored;
    std::istringstream list(names);
    for (long i = 0; i < count; ++i) {
        int fd = kFirstPassedDescriptor + static_cast<int>(i);
        std::string name;
        if (!std::getline(list, name, ':'))
            name.clear();
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (!stored.emplace(name, fd).second)
            ::close(fd);
    }
    return stored;
}
