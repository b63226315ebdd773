#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/socket.h"
#include "platform/text.h"

namespace {

int ToFd(SocketHandle socket) {
    return static_cast<int>(socket);
}

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

int SocketSend(SocketHandle socket, const char* data, int length) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that reset must fail this call, not kill the process with SIGPIPE.
        ssize_t sent = ::send(ToFd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            return static_cast<int>(sent);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && IsWouldBlock(errno))
            return kSocketWouldBlock;
        return kSocketFailed;
    }
}

namespace {

int Receive(SocketHandle socket, char* data, int capacity, int flags) {
    for (;;) {
        ssize_t got = ::recv(ToFd(socket), data, static_cast<size_t>(capacity), MSG_DONTWAIT | flags);
        if (got >= 0)
            return static_cast<int>(got);
        if (errno == EINTR)
            continue;
        return IsWouldBlock(errno) ? kSocketWouldBlock : kSocketFailed;
    }
}

}  // namespace

int SocketReceive(SocketHandle socket, char* data, int capacity) {
    return Receive(socket, data, capacity, 0);
}

int SocketPeek(SocketHandle socket, char* data, int capacity) {
    return Receive(socket, data, capacity, MSG_PEEK);
}

SocketHandle SocketCreateTcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd);
}

bool SocketBindAny(SocketHandle socket, std::uint16_t port) {
    // Without SO_REUSEADDR a restarted server could not take its port back while old connections
    // linger in TIME_WAIT; a port held by a live listener still fails, as it must.
    int on = 1;
    ::setsockopt(ToFd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(ToFd(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool SocketListen(SocketHandle socket) {
    return ::listen(ToFd(socket), SOMAXCONN) == 0;
}

namespace {

// Held open so that, with every other descriptor taken, one can still be freed for a moment to accept the
// waiting clients and close them at once rather than leave them hanging in the backlog.
int spareDescriptor = -1;

void HoldSpareDescriptor() {
    if (spareDescriptor < 0)
        spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts and closes every client waiting right now, without blocking for more.
std::uint32_t ShedWaitingClients(int listener) {
    if (spareDescriptor < 0)
        return 0;
    ::close(spareDescriptor);
    spareDescriptor = -1;
    std::uint32_t shed = 0;
    for (pollfd waiting{listener, POLLIN, 0}; ::poll(&waiting, 1, 0) > 0; ++shed) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            break;
        SocketAbort(static_cast<SocketHandle>(fd));
    }
    HoldSpareDescriptor();
    return shed;
}

// Whether descriptors of FD_SETSIZE and above exist in this process at all.
bool LimitReachesPastSelect() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > FD_SETSIZE;
}

// A library that waits with select (the router's UPnP library does) can only name descriptors below
// FD_SETSIZE, and the C library ends the process for one above. Clients come in thousands from strangers,
// so where the limit allows they live above that range, and the low numbers stay free for such libraries:
// the descriptor to use, or -1 when there is no room above (the client is then closed).
int AboveSelectRange(int fd) {
    if (fd >= FD_SETSIZE || !LimitReachesPastSelect())
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (moved < 0)
        SocketAbort(static_cast<SocketHandle>(fd));
    else
        ::close(fd);
    return moved;
}

}  // namespace

namespace {

// Written to end a wait for a client without touching the listener, which another process may be about to
// take over still listening. Made once for the process; it is never closed.
int AcceptWake() {
    static const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake;
}

// Waits until a client is there or the wake is written; false for the wake.
bool WaitForClient(int listener) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {AcceptWake(), POLLIN, 0}};
    while (::poll(waits, waits[1].fd < 0 ? 1 : 2, -1) < 0) {
        if (errno != EINTR)
            return true;  // the accept that follows says what is wrong
    }
    return (waits[1].revents & POLLIN) == 0;
}

}  // namespace

void SocketWakeAccept() {
    std::uint64_t one = 1;
    if (AcceptWake() >= 0)
        (void)!::write(AcceptWake(), &one, sizeof one);
}

void SocketForgetAcceptWake() {
    std::uint64_t count = 0;
    if (AcceptWake() >= 0)
        (void)!::read(AcceptWake(), &count, sizeof count);
}

AcceptedClient SocketAccept(SocketHandle listener) {
    HoldSpareDescriptor();
    for (;;) {
        if (!WaitForClient(ToFd(listener)))
            return {AcceptStatus::kWoken, kNoSocket, 0};
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(ToFd(listener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0 && (fd = AboveSelectRange(fd)) < 0)
            return {AcceptStatus::kNoRoom, kNoSocket, 0};
        if (fd >= 0) {
            std::uint32_t ipv4 = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
            return {AcceptStatus::kAccepted, static_cast<SocketHandle>(fd), ipv4};
        }
        // A client that gave up between its SYN and our accept is no reason to stop listening.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EMFILE || errno == ENFILE) {
            return {AcceptStatus::kBusy, kNoSocket, 0, ShedWaitingClients(ToFd(listener))};
        }
        if (errno == ENOBUFS || errno == ENOMEM)
            return {AcceptStatus::kBusy, kNoSocket, 0};
        return {AcceptStatus::kFailed, kNoSocket, 0};
    }
}

// Closing alone would leave a blocked accept waiting; the shutdown ends it.
void SocketCloseListener(SocketHandle listener) {
    ::shutdown(ToFd(listener), SHUT_RDWR);
    ::close(ToFd(listener));
}

// Shutting the listening socket down ends a blocked accept at once; a wake-up connection could wait on a
// full backlog for minutes.
void SocketInterruptAccept(SocketHandle listener, std::uint16_t) {
    ::shutdown(ToFd(listener), SHUT_RDWR);
    // Not every kernel wakes a poll on a listener that is shut down; the wake does.
    SocketWakeAccept();
}

std::size_t SocketDescriptorLimit(std::size_t reserve) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    if (descriptors > FD_SETSIZE)
        return descriptors - FD_SETSIZE;
    return descriptors > 2 * reserve ? descriptors - reserve : std::max<std::size_t>(descriptors / 2, 1);
}

bool SocketConnect(SocketHandle socket, std::uint32_t ipv4, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ipv4;
    return ::connect(ToFd(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void SocketEnableKeepAlive(SocketHandle socket) {
    int on = 1, idle = 60, interval = 10, probes = 3;
    ::setsockopt(ToFd(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(ToFd(socket), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(ToFd(socket), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(ToFd(socket), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void SocketDisableDelay(SocketHandle socket) {
    int on = 1;
    ::setsockopt(ToFd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SocketBoundBuffers(SocketHandle socket, int sendBytes, int receiveBytes) {
    ::setsockopt(ToFd(socket), SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
    ::setsockopt(ToFd(socket), SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
}

void SocketShutdownSend(SocketHandle socket) {
    ::shutdown(ToFd(socket), SHUT_WR);
}

void SocketClose(SocketHandle socket) {
    ::close(ToFd(socket));
}

void SocketAbort(SocketHandle socket) {
    linger reset{1, 0};
    ::setsockopt(ToFd(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(ToFd(socket));
}

bool GetLocalHostName(std::string& name) {
    char buffer[260] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return false;
    name = buffer;
    return true;
}

bool ResolveHostIpv4(const std::string& name, std::uint32_t& ipv4) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    ipv4 = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

namespace {

bool IsLoopback(std::uint32_t ipv4) {
    return (ntohl(ipv4) >> 24) == 127;
}

std::string Dotted(std::uint32_t ipv4) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ipv4, text, sizeof text);
    return text;
}

// The name's first address that is not loopback; false when it does not resolve or only to loopback.
bool ResolveBeyondLoopback(const std::string& name, std::uint32_t& ipv4, std::uint32_t& loopback) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return false;
    bool beyond = false;
    for (addrinfo* entry = found; entry != nullptr && !beyond; entry = entry->ai_next) {
        std::uint32_t address = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        beyond = !IsLoopback(address);
        (beyond ? ipv4 : loopback) = address;
    }
    ::freeaddrinfo(found);
    return beyond;
}

// The source address of the default route: a datagram socket connected to an outside address learns it
// from the routing table, and no packet is sent.
bool DefaultRouteAddress(std::uint32_t& ipv4) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &outside.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    bool found = ::connect(fd, reinterpret_cast<sockaddr*>(&outside), sizeof outside) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                 local.sin_addr.s_addr != 0 && !IsLoopback(local.sin_addr.s_addr);
    ::close(fd);
    if (found)
        ipv4 = local.sin_addr.s_addr;
    return found;
}

// Without a default route: the first IPv4 address of an interface that is up and not loopback.
bool FirstInterfaceAddress(std::uint32_t& ipv4) {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    for (ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP))
            continue;
        std::uint32_t address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (!IsLoopback(address)) {
            ipv4 = address;
            found = true;
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

}  // namespace

// A host name that maps to 127.0.1.1 (as Debian writes it) or to nothing at all is common, and an address
// players cannot reach, or no listening at all, would be the price of trusting it.
bool GetLocalHostAddress(std::string& name, std::uint32_t& ipv4, std::u16string& note) {
    if (!GetLocalHostName(name))
        return false;
    std::uint32_t loopback = 0;
    if (ResolveBeyondLoopback(name, ipv4, loopback))
        return true;
    std::string said = "this machine's name \"" + name + "\" " +
                       (loopback != 0 ? "resolves only to loopback (" + Dotted(loopback) + ")"
                                      : std::string("does not resolve"));
    if (DefaultRouteAddress(ipv4) || FirstInterfaceAddress(ipv4)) {
        note = FromNarrow(said + "; players are given this machine's address " + Dotted(ipv4) +
                          " instead (set Connect/Address to choose another)");
    } else {
        ipv4 = htonl(INADDR_LOOPBACK);
        note = FromNarrow(said + ", and this machine has no address but loopback: players elsewhere cannot "
                                 "reach it (set Connect/Address to the address they reach it at)");
    }
    return true;
}

std::u16string LastSocketErrorText() {
    return FromNarrow(std::strerror(errno));
}
