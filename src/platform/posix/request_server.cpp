#include "platform/posix/request_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/event_loop.h"

namespace {

constexpr int kAcceptsPerWake = 16;
constexpr std::size_t kReadChunk = 4096;

void SetInterest(int epollFd, int fd, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epollFd, operation, fd, &event);
}

std::string Reason(int error) {
    return std::strerror(error);
}

}  // namespace

RequestServer::RequestServer(EventLoop& loop, int listener, Limits limits, Peers peers, Answerer answerer,
                             void* context)
    : listener(listener),
      epollFd(::epoll_create1(EPOLL_CLOEXEC)),
      timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      limits(limits),
      peers(peers),
      answerer(answerer),
      context(context) {
    SetInterest(epollFd, listener, EPOLLIN, EPOLL_CTL_ADD);
    SetInterest(epollFd, timerFd, EPOLLIN, EPOLL_CTL_ADD);
    loop.WatchDescriptor(epollFd, &RequestServer::OnReady, this);
}

RequestServer::~RequestServer() {
    for (const auto& entry : clients)
        ::close(entry.first);
    ::close(listener);
    ::close(timerFd);
    ::close(epollFd);
}

void RequestServer::OnReady(void* server) {
    static_cast<RequestServer*>(server)->DispatchReady();
}

void RequestServer::DispatchReady() {
    epoll_event events[16];
    int count = ::epoll_wait(epollFd, events, 16, 0);
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener) {
            AcceptClients();
            continue;
        }
        if (fd == timerFd) {
            std::uint64_t expirations;
            [[maybe_unused]] ssize_t got = ::read(timerFd, &expirations, sizeof expirations);
            DropExpired();
            if (listenerResting) {
                listenerResting = false;
                SetInterest(epollFd, listener, EPOLLIN, EPOLL_CTL_MOD);
            }
            StopTimerWhenIdle();
            continue;
        }
        auto found = clients.find(fd);
        if (found == clients.end())
            continue;
        Client& client = found->second;
        bool stays = client.finishing ? Finish(fd, client)
                     : client.answering ? Write(fd, client)
                                        : Read(fd, client);
        if (!stays)
            Close(fd);
    }
    ArmTimer();
}

void RequestServer::AcceptClients() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            // Out of descriptors or memory the listener stays ready and would wake the loop without end:
            // it rests until the timer's next tick, and the client waits in the backlog.
            listenerResting = true;
            SetInterest(epollFd, listener, 0, EPOLL_CTL_MOD);
        }
        if (fd < 0)
            return;
        if (peers != Peers::kAnyone && !IsAllowedPeer(fd)) {
            ::close(fd);
            continue;
        }
        // At the cap the longest idle client makes room: connections that send nothing cannot keep a
        // scraper out. Only when every client is being answered is the newcomer closed, at once, rather
        // than left in the backlog to hold its place.
        if (clients.size() >= limits.maxClients && !CloseLongestIdle()) {
            ::close(fd);
            continue;
        }
        clients[fd].acceptedAt = std::chrono::steady_clock::now();
        clients[fd].deadline = clients[fd].acceptedAt + limits.timeout;
        SetInterest(epollFd, fd, EPOLLIN, EPOLL_CTL_ADD);
    }
}

bool RequestServer::CloseLongestIdle() {
    auto idlest = clients.end();
    for (auto entry = clients.begin(); entry != clients.end(); ++entry) {
        const Client& client = entry->second;
        bool idle = client.finishing || (!client.answering && client.request.empty());
        if (idle && (idlest == clients.end() || client.acceptedAt < idlest->second.acceptedAt))
            idlest = entry;
    }
    if (idlest == clients.end())
        return false;
    Close(idlest->first);
    return true;
}

bool RequestServer::IsAllowedPeer(int fd) const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    if (credentials.uid == ::geteuid() || credentials.uid == 0)
        return true;
    if (peers != Peers::kOwnUserOrGroup)
        return false;
    gid_t group = ::getegid();
    if (credentials.gid == group)
        return true;
    // The supplementary groups the kernel recorded at the peer's connect, as it did the user: the Groups
    // line of /proc/PID/status could belong to a later process of the same id, and a service whose
    // ProtectProc= hides other users' processes cannot read it at all.
    std::vector<gid_t> groups(64);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
        if (errno != ERANGE)
            return false;
        groups.resize(size / sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0)
            return false;
    }
    groups.resize(size / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The answer is tried after every chunk: a whole request is answered without a further read to learn that
// nothing more waits, and an answer that fits the socket's buffer goes out at once, while the client stays
// registered for reading, as it is to be finished. Every system call saved here is one the relay does not
// wait behind.
bool RequestServer::Read(int fd, Client& client) {
    bool ended = false;
    while (!ended) {
        char buffer[kReadChunk];
        std::size_t room = std::min(sizeof buffer, limits.maxRequest - client.request.size());
        ssize_t got = ::recv(fd, buffer, room, 0);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        client.request.append(buffer, static_cast<std::size_t>(got));
        ended = got == 0 || client.request.size() >= limits.maxRequest;
        if (answerer(context, client.request, ended, client.answer)) {
            client.answering = true;
            client.request = std::string();
            return Write(fd, client);
        }
    }
    return false;
}

bool RequestServer::Write(int fd, Client& client) {
    while (client.sent < client.answer.size()) {
        ssize_t sent = ::send(fd, client.answer.data() + client.sent, client.answer.size() - client.sent,
                              MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !client.waitingToWrite) {
            client.waitingToWrite = true;
            SetInterest(epollFd, fd, EPOLLOUT, EPOLL_CTL_MOD);
        }
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        client.sent += static_cast<std::size_t>(sent);
    }
    client.answer = std::string();
    client.finishing = true;
    ::shutdown(fd, SHUT_WR);
    if (client.waitingToWrite)
        SetInterest(epollFd, fd, EPOLLIN, EPOLL_CTL_MOD);
    return true;
}

// One chunk a wake, and no more in all than a request may hold: a client that goes on sending after its
// answer would otherwise keep the loop reading for as long as it likes.
bool RequestServer::Finish(int fd, Client& client) {
    char buffer[kReadChunk];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    client.dropped += static_cast<std::size_t>(got);
    return got > 0 && client.dropped <= limits.maxRequest;
}

void RequestServer::Close(int fd) {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients.erase(fd);
}

void RequestServer::DropExpired() {
    auto now = std::chrono::steady_clock::now();
    for (auto entry = clients.begin(); entry != clients.end();) {
        int fd = entry->first;
        ++entry;
        if (clients[fd].deadline <= now)
            Close(fd);
    }
}

// The timer ticks while clients are held or the listener rests, and stops at the first tick that finds
// neither: a server asked every few milliseconds does not set the timer twice a request, and an idle one is
// not woken for nothing.
void RequestServer::ArmTimer() {
    if (timerRunning || (clients.empty() && !listenerResting))
        return;
    timerRunning = true;
    itimerspec interval{};
    interval.it_interval.tv_nsec = 250 * 1000 * 1000;
    interval.it_value = interval.it_interval;
    ::timerfd_settime(timerFd, 0, &interval, nullptr);
}

void RequestServer::StopTimerWhenIdle() {
    if (!timerRunning || !clients.empty())
        return;
    timerRunning = false;
    itimerspec stopped{};
    ::timerfd_settime(timerFd, 0, &stopped, nullptr);
}

int ListenTcp(const std::string& host, unsigned short port, std::string& error) {
    std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); failed != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(failed);
        return -1;
    }
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + where + ": " + Reason(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}
