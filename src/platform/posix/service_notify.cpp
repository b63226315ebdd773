#include "platform/posix/service_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

const char* NotifySocketPath() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path != nullptr && (path[0] == '/' || path[0] == '@') && path[1] != '\0' ? path : nullptr;
}

// A whole decimal number, or 0 when the text is anything else.
std::uint64_t DecimalValue(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    std::uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || value > UINT64_MAX / 10)
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(*text - '0');
    }
    return value;
}

}  // namespace

bool ServiceManagerListens() {
    return NotifySocketPath() != nullptr;
}

namespace {

// One datagram to the manager, with a descriptor beside it when passed is not -1.
bool SendToServiceManager(const std::string& state, int passed) {
    const char* path = NotifySocketPath();
    if (path == nullptr)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path, length);
    // A name starting with '@' is in the abstract namespace: its first byte is a zero, and its length is
    // what the address length says, not up to a terminator.
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    auto addressLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));
    // One socket for the life of the program: a count change or a watchdog ping is then one sendto.
    static int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    iovec data{const_cast<char*>(state.data()), state.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = addressLength;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passed >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &passed, sizeof passed);
    }
    return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(state.size());
}

}  // namespace

bool NotifyServiceManager(const std::string& state) {
    return SendToServiceManager(state, -1);
}

bool StoreWithServiceManager(int fd, const std::string& name) {
    return SendToServiceManager("FDSTORE=1\nFDPOLL=0\nFDNAME=" + name, fd);
}

bool RemoveFromServiceManager(const std::string& name) {
    return NotifyServiceManager("FDSTOREREMOVE=1\nFDNAME=" + name);
}

bool AwaitServiceManager(int timeoutMilliseconds) {
    // The manager closes the pipe's write end once it has read every datagram sent before it: the other
    // end then reads an end of file.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    bool sent = SendToServiceManager("BARRIER=1", ends[1]);
    ::close(ends[1]);
    bool processed = false;
    if (sent) {
        pollfd closed{ends[0], POLLIN, 0};
        int got;
        while ((got = ::poll(&closed, 1, timeoutMilliseconds)) < 0 && errno == EINTR) {
        }
        processed = got > 0;
    }
    ::close(ends[0]);
    return processed;
}

std::uint64_t WatchdogMicroseconds() {
    const char* pid = std::getenv("WATCHDOG_PID");
    if (pid != nullptr && DecimalValue(pid) != static_cast<std::uint64_t>(::getpid()))
        return 0;
    return DecimalValue(std::getenv("WATCHDOG_USEC"));
}

std::string ReloadingState() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t microseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds);
}
