// The bare forwarder: the benchmark's yardstick for what relaying costs in user space at the least.
//
//   forwarder --port P
//       Listens on 127.0.0.1:P (0: any free port) and prints "listening port=P". Pairs connections in order
//       of arrival, the first with the second, the third with the fourth, and so on, and from then on passes
//       whatever one side sends to the other. No hello, no framing, no limits, no tables, no locks: one
//       thread, level-triggered epoll, and one recv and one send per readiness event. Whatever the relay
//       costs beyond this program is the relay's own overhead.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "forwarder: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// The event's data holds both descriptors, so that forwarding needs no lookup.
std::uint64_t Tag(int from, int to) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32 |
           static_cast<std::uint32_t>(to);
}

void Watch(int epoll, int operation, int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll, operation, fd, &event) != 0)
        Fail("epoll_ctl");
}

// A short send only happens when the receiver falls a whole socket buffer behind, which a ping-pong load
// never does; waiting for room here keeps every byte without any per-connection output buffer.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
            continue;
        }
        if (sent < 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: forwarder --port P\n");
        return 2;
    }
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0)
        Fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("listening port=%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    int epoll = ::epoll_create1(0);
    const std::uint64_t listenerTag = Tag(listener, listener);
    Watch(epoll, EPOLL_CTL_ADD, listener, EPOLLIN, listenerTag);
    // The connection that waits for its partner. Its bytes stay in the kernel until the partner comes; only
    // its hang-up is watched, so that a leaver is not paired.
    int waiting = -1;
    epoll_event events[512];
    static char buffer[65536];
    for (;;) {
        int count = ::epoll_wait(epoll, events, 512, -1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            Fail("epoll_wait");
        bool accepting = false;
        for (int i = 0; i < count; ++i) {
            std::uint64_t tag = events[i].data.u64;
            if (tag == listenerTag) {
                accepting = true;
                continue;
            }
            int from = static_cast<int>(tag >> 32), to = static_cast<int>(tag & 0xffffffffu);
            if (from == waiting) {
                ::close(from);
                waiting = -1;
                continue;
            }
            ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0 || !SendAll(to, buffer, static_cast<std::size_t>(got))) {
                // A later event of this batch may name either descriptor; no descriptor is reused before the
                // batch ends (accepting waits for that), so such an event only meets EBADF.
                ::close(from);
                ::close(to);
            }
        }
        if (!accepting)
            continue;
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0)
                break;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (waiting < 0) {
                waiting = fd;
                Watch(epoll, EPOLL_CTL_ADD, fd, EPOLLRDHUP, Tag(fd, -1));
                continue;
            }
            Watch(epoll, EPOLL_CTL_MOD, waiting, EPOLLIN, Tag(waiting, fd));
            Watch(epoll, EPOLL_CTL_ADD, fd, EPOLLIN, Tag(fd, waiting));
            waiting = -1;
        }
    }
}
