// What the benchmark's programs share: options, loopback clients, the hello, CPU and memory readings, and
// the non-blocking endpoint that writes what is queued and reads whole messages.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "load_generator: %s\n", what.c_str());
    std::exit(2);
}

inline std::map<std::string, std::string> ParseOptions(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0)
            Fail(std::string("unexpected ") + argv[i]);
        options[argv[i] + 2] = argv[i + 1];
    }
    return options;
}

inline long Number(const std::map<std::string, std::string>& options, const std::string& name,
                   long fallback = -1) {
    auto found = options.find(name);
    if (found == options.end()) {
        if (fallback < 0)
            Fail("missing --" + name);
        return fallback;
    }
    return std::stol(found->second);
}

inline sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A run holds thousands of sockets: take all the descriptors the hard limit allows.
inline void RaiseDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline int ConnectNonBlocking(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        Fail(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

// A connect that returns once the connection is established, so that connections reach the listener in the
// order they were made; the socket is non-blocking afterwards.
inline int ConnectBlocking(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// allowed: the one name the client takes as a partner; empty: anyone.
inline std::string Hello(std::uint32_t key, const std::string& name, const std::string& allowed = "") {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", key);
    std::string message = std::string("\x01x0") + hex + "01000300" + "00000000";
    message += static_cast<char>(name.size() + 1);
    message += allowed.empty() ? '\x01' : '\x02';
    message += '\x01';
    message += '\x01';
    message += name;
    if (!allowed.empty())
        message += static_cast<char>(allowed.size() + 1) + allowed;
    message += '!';
    message += '\0';
    return message;
}

// CPU seconds a process has used, summed over its threads. The scheduler's own account counts nanoseconds,
// where utime and stime count clock ticks: a short measurement of a few thousand admissions needs the former.
inline double ProcessCpuSeconds(long pid) {
    if (pid <= 0)
        return 0;
    std::error_code error;
    unsigned long long nanoseconds = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long onCpu = 0;
        if (schedstat >> onCpu)
            nanoseconds += onCpu;
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

inline double OwnCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline long ResidentKiB(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// One end of a conversation: what it still has to write, and the message it is reading.
struct Endpoint {
    int fd = -1;
    std::string out;
    std::size_t outOffset = 0;
    std::string in;
};

struct Conversation {
    Endpoint pinger, echoer;
    int startsSeen = 0;
    long roundsLeft = 0;
    Clock::time_point sentAt;
    std::string expected;  // what the pinger sent last, and so must get back
};

class Epoll {
  public:
    Epoll() : fd(::epoll_create1(0)) {}
    ~Epoll() { ::close(fd); }
    void Add(int socket, std::uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLET;
        event.data.u64 = tag;
        ::epoll_ctl(fd, EPOLL_CTL_ADD, socket, &event);
    }
    int Wait(epoll_event* events, int capacity, int timeoutMs = 1000) {
        return ::epoll_wait(fd, events, capacity, timeoutMs);
    }

  private:
    int fd;
};

// Writes what is queued; false once the peer has gone.
inline bool Flush(Endpoint& end) {
    while (end.outOffset < end.out.size()) {
        ssize_t n =
            ::send(end.fd, end.out.data() + end.outOffset, end.out.size() - end.outOffset, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN;
        end.outOffset += static_cast<std::size_t>(n);
    }
    end.out.clear();
    end.outOffset = 0;
    return true;
}

inline void Queue(Endpoint& end, const std::string& bytes) {
    end.out += bytes;
    if (!Flush(end))
        Fail("a peer closed during the run");
}

// Reads what is there; hands each complete message to the callback.
template <typename OnMessage>
bool Drain(Endpoint& end, OnMessage onMessage) {
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(end.fd, chunk, sizeof chunk, 0);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN;
        for (ssize_t i = 0; i < n; ++i) {
            end.in.push_back(chunk[i]);
            if (chunk[i] == '\0') {
                onMessage(end.in);
                end.in.clear();
            }
        }
        // A short read emptied the socket, and bytes that arrive later raise a new edge: asking again would
        // only be told EAGAIN, one wasted call per message.
        if (static_cast<std::size_t>(n) < sizeof chunk)
            return true;
    }
}

}  // namespace bench
