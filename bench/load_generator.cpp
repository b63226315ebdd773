// Kestrelmoor's load generator: epoll, non-blocking, one thread, no third-party code.
//
//   pingpong --port P --pairs N --size S --rounds M [--stretches K] [--samples FILE] [--server-pid PID]
//       N pairs through the relay at 127.0.0.1:P (each pair with its own match key) ping-pong M messages of
//       S bytes (the terminator included); one side echoes. The same N pairs also talk directly over
//       loopback TCP with the same echo work. Prints both, and their ratios. --stretches K (default 1)
//       splits the rounds into K stretches, relay and direct taking turns, so that both figures come from
//       the same stretch of time on a machine whose speed drifts.
//   connect --port P --pairs N [--server-pid PID]
//       Pairs matched per second, from connect to both start messages, 64 pairs at a time.
//   hold --port P --clients N --server-pid PID --server-stdout FILE
//       N idle clients, each admitted and waiting; the server's resident memory per client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "load_generator: %s\n", what.c_str());
    std::exit(2);
}

std::map<std::string, std::string> ParseOptions(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0)
            Fail(std::string("unexpected ") + argv[i]);
        options[argv[i] + 2] = argv[i + 1];
    }
    return options;
}

long Number(const std::map<std::string, std::string>& options, const std::string& name, long fallback = -1) {
    auto found = options.find(name);
    if (found == options.end()) {
        if (fallback < 0)
            Fail("missing --" + name);
        return fallback;
    }
    return std::stol(found->second);
}

int ConnectNonBlocking(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        Fail(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

std::string Hello(std::uint32_t key, const char* name) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", key);
    std::string message = std::string("\x01x0") + hex + "01000300" + "00000000";
    message += static_cast<char>(std::strlen(name) + 1);
    message += '\x01';
    message += '\x01';
    message += '\x01';
    message += name;
    message += '!';
    message += '\0';
    return message;
}

// CPU seconds a process has used (utime + stime).
double ProcessCpuSeconds(long pid) {
    if (pid <= 0)
        return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentKiB(long pid) {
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
    int Wait(epoll_event* events, int capacity) { return ::epoll_wait(fd, events, capacity, 1000); }

  private:
    int fd;
};

// Writes what is queued; false once the peer has gone.
bool Flush(Endpoint& end) {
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

void Queue(Endpoint& end, const std::string& bytes) {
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

struct PingPongResult {
    double roundTripsPerSecond = 0;
    std::vector<double> rttMicros;  // sorted once Finish ran
    double ownCpu = 0, serverCpu = 0, seconds = 0;

    // Adds a measured stretch.
    void Add(const PingPongResult& stretch) {
        ownCpu += stretch.ownCpu;
        serverCpu += stretch.serverCpu;
        seconds += stretch.seconds;
        rttMicros.insert(rttMicros.end(), stretch.rttMicros.begin(), stretch.rttMicros.end());
    }
    void Finish() {
        roundTripsPerSecond = static_cast<double>(rttMicros.size()) / seconds;
        std::sort(rttMicros.begin(), rttMicros.end());
    }
};

// relayPort > 0: through the relay; 0: directly over loopback.
PingPongResult PingPong(int relayPort, long pairs, long size, long rounds, long serverPid) {
    std::vector<std::unique_ptr<Conversation>> conversations;
    int listener = -1;
    if (relayPort == 0) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, SOMAXCONN);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        int port = ntohs(address.sin_port);
        for (long i = 0; i < pairs; ++i) {
            auto c = std::make_unique<Conversation>();
            c->pinger.fd = ConnectNonBlocking(port);
            c->echoer.fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            int on = 1;
            ::setsockopt(c->echoer.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            c->startsSeen = 2;
            conversations.push_back(std::move(c));
        }
    } else {
        for (long i = 0; i < pairs; ++i) {
            auto c = std::make_unique<Conversation>();
            c->pinger.fd = ConnectNonBlocking(relayPort);
            c->echoer.fd = ConnectNonBlocking(relayPort);
            c->pinger.out = Hello(static_cast<std::uint32_t>(0x10000 + i), "pinger");
            c->echoer.out = Hello(static_cast<std::uint32_t>(0x10000 + i), "echoer");
            conversations.push_back(std::move(c));
        }
    }
    Epoll epoll;
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        epoll.Add(conversations[i]->pinger.fd, i * 2);
        epoll.Add(conversations[i]->echoer.fd, i * 2 + 1);
    }

    const long warmup = std::max(10L, rounds / 10);
    // Each round's message differs from the one before, so that a lost, repeated or altered byte shows.
    auto roundMessage = [size](long round) {
        std::string message(static_cast<std::size_t>(size - 1), static_cast<char>('a' + round % 26));
        message.push_back('\0');
        return message;
    };
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(pairs * rounds));
    long running = pairs;
    Clock::time_point measuredFrom{};
    double ownCpuFrom = 0, serverCpuFrom = 0;
    long warmingUp = pairs;

    auto begin = [&](Conversation& c) {
        c.roundsLeft = rounds + warmup;
        c.sentAt = Clock::now();
        c.expected = roundMessage(c.roundsLeft);
        Queue(c.pinger, c.expected);
    };
    if (relayPort == 0) {
        for (auto& c : conversations)
            begin(*c);
    }

    epoll_event events[512];
    while (running > 0) {
        int n = epoll.Wait(events, 512);
        if (n == 0)
            Fail("no progress for a second");
        for (int e = 0; e < n; ++e) {
            Conversation& c = *conversations[events[e].data.u64 / 2];
            bool isPinger = events[e].data.u64 % 2 == 0;
            Endpoint& end = isPinger ? c.pinger : c.echoer;
            if ((events[e].events & EPOLLOUT) && !Flush(end))
                Fail("a peer closed during the run");
            if (!(events[e].events & EPOLLIN))
                continue;
            bool open = Drain(end, [&](const std::string& got) {
                if (c.startsSeen < 2) {
                    if (got.size() != 11)
                        Fail("expected the start message");
                    if (++c.startsSeen == 2)
                        begin(c);
                    return;
                }
                if (got != c.expected)
                    Fail("a message arrived altered");
                if (!isPinger) {
                    Queue(c.echoer, got);
                    return;
                }
                Clock::time_point now = Clock::now();
                if (c.roundsLeft <= rounds) {
                    samples.push_back(std::chrono::duration<double, std::micro>(now - c.sentAt).count());
                }
                if (--c.roundsLeft == rounds && --warmingUp == 0) {
                    measuredFrom = now;
                    ownCpuFrom = OwnCpuSeconds();
                    serverCpuFrom = ProcessCpuSeconds(serverPid);
                }
                if (c.roundsLeft == 0) {
                    --running;
                    return;
                }
                c.sentAt = now;
                c.expected = roundMessage(c.roundsLeft);
                Queue(c.pinger, c.expected);
            });
            if (!open)
                Fail("the relay closed a connection");
        }
    }
    Clock::time_point end = Clock::now();
    PingPongResult result;
    result.seconds = std::chrono::duration<double>(end - measuredFrom).count();
    result.ownCpu = OwnCpuSeconds() - ownCpuFrom;
    result.serverCpu = relayPort == 0 ? 0 : ProcessCpuSeconds(serverPid) - serverCpuFrom;
    // Pairs that finished their warm-up early measured a little before measuredFrom; their share is small.
    result.rttMicros = std::move(samples);
    for (auto& c : conversations) {
        ::close(c->pinger.fd);
        ::close(c->echoer.fd);
    }
    if (listener >= 0)
        ::close(listener);
    return result;
}

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void Report(const char* target, const PingPongResult& r, long pairs, long size) {
    std::printf(
        "mode=pingpong target=%s pairs=%ld size=%ld round_trips=%zu seconds=%.3f rtps=%.0f p50_us=%.1f "
        "p90_us=%.1f p99_us=%.1f max_us=%.1f generator_cpu_pct=%.0f server_cpu_pct=%.0f\n",
        target, pairs, size, r.rttMicros.size(), r.seconds, r.roundTripsPerSecond,
        Percentile(r.rttMicros, 0.50), Percentile(r.rttMicros, 0.90), Percentile(r.rttMicros, 0.99),
        r.rttMicros.empty() ? 0 : r.rttMicros.back(), 100 * r.ownCpu / r.seconds,
        100 * r.serverCpu / r.seconds);
}

void WriteSamples(const std::string& path, const PingPongResult& relay, const PingPongResult& direct) {
    // The distribution as percentiles, one row per per-mille: permille, relay_us, direct_us.
    std::ofstream out(path);
    for (int permille = 0; permille <= 1000; ++permille) {
        double p = std::min(permille / 1000.0, 0.9999);
        out << permille / 10.0 << ' ' << Percentile(relay.rttMicros, p) << ' '
            << Percentile(direct.rttMicros, p) << '\n';
    }
}

int RunPingPong(const std::map<std::string, std::string>& options) {
    long pairs = Number(options, "pairs"), size = Number(options, "size"), rounds = Number(options, "rounds");
    long pid = Number(options, "server-pid", 0), stretches = Number(options, "stretches", 1);
    if (size < 1)
        Fail("--size counts the terminator, so it is at least 1");
    if (stretches < 1 || rounds / stretches < 1)
        Fail("--stretches must be between 1 and --rounds");
    PingPongResult relay, direct;
    for (long i = 0; i < stretches; ++i) {
        relay.Add(PingPong(static_cast<int>(Number(options, "port")), pairs, size, rounds / stretches, pid));
        direct.Add(PingPong(0, pairs, size, rounds / stretches, 0));
    }
    relay.Finish();
    direct.Finish();
    Report("relay", relay, pairs, size);
    Report("direct", direct, pairs, size);
    std::printf(
        "mode=pingpong target=ratio pairs=%ld size=%ld rtps_relay_over_direct=%.3f "
        "p50_relay_over_direct=%.2f "
        "p99_relay_over_direct=%.2f\n",
        pairs, size, relay.roundTripsPerSecond / direct.roundTripsPerSecond,
        Percentile(relay.rttMicros, 0.5) / Percentile(direct.rttMicros, 0.5),
        Percentile(relay.rttMicros, 0.99) / Percentile(direct.rttMicros, 0.99));
    auto samples = options.find("samples");
    if (samples != options.end())
        WriteSamples(samples->second, relay, direct);
    return 0;
}

int RunConnect(const std::map<std::string, std::string>& options) {
    int port = static_cast<int>(Number(options, "port"));
    long pairs = Number(options, "pairs"), pid = Number(options, "server-pid", 0);
    constexpr long kBatch = 64;
    std::vector<double> latencies;
    double serverCpuFrom = ProcessCpuSeconds(pid), ownCpuFrom = OwnCpuSeconds();
    Clock::time_point start = Clock::now();
    for (long done = 0; done < pairs; done += kBatch) {
        long batch = std::min(kBatch, pairs - done);
        std::vector<std::unique_ptr<Conversation>> conversations;
        Epoll epoll;
        Clock::time_point batchStart = Clock::now();
        for (long i = 0; i < batch; ++i) {
            auto c = std::make_unique<Conversation>();
            std::uint32_t key = static_cast<std::uint32_t>(0x200000 + done + i);
            c->pinger.fd = ConnectNonBlocking(port);
            c->echoer.fd = ConnectNonBlocking(port);
            c->pinger.out = Hello(key, "first");
            c->echoer.out = Hello(key, "second");
            epoll.Add(c->pinger.fd, static_cast<std::uint64_t>(i) * 2);
            epoll.Add(c->echoer.fd, static_cast<std::uint64_t>(i) * 2 + 1);
            conversations.push_back(std::move(c));
        }
        long matched = 0;
        epoll_event events[256];
        while (matched < batch) {
            int n = epoll.Wait(events, 256);
            if (n == 0)
                Fail("no progress for a second");
            for (int e = 0; e < n; ++e) {
                Conversation& c = *conversations[events[e].data.u64 / 2];
                Endpoint& end = events[e].data.u64 % 2 == 0 ? c.pinger : c.echoer;
                if ((events[e].events & EPOLLOUT) && !Flush(end))
                    Fail("refused");
                if (!(events[e].events & EPOLLIN))
                    continue;
                Drain(end, [&](const std::string& got) {
                    if (got.size() != 11)
                        Fail("expected the start message");
                    if (++c.startsSeen == 2) {
                        ++matched;
                        latencies.push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - batchStart).count());
                    }
                });
            }
        }
        for (auto& c : conversations) {
            ::close(c->pinger.fd);
            ::close(c->echoer.fd);
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "mode=connect pairs=%ld seconds=%.3f pairs_per_second=%.0f p50_us=%.0f p99_us=%.0f "
        "generator_cpu_pct=%.0f server_cpu_pct=%.0f\n",
        pairs, seconds, static_cast<double>(pairs) / seconds, Percentile(latencies, 0.5),
        Percentile(latencies, 0.99), 100 * (OwnCpuSeconds() - ownCpuFrom) / seconds,
        100 * (ProcessCpuSeconds(pid) - serverCpuFrom) / seconds);
    return 0;
}

bool ServerShowsCount(const std::string& path, long count) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("count: " + std::to_string(count) + "\n") != std::string::npos;
}

int RunHold(const std::map<std::string, std::string>& options) {
    int port = static_cast<int>(Number(options, "port"));
    long clients = Number(options, "clients"), pid = Number(options, "server-pid");
    std::string serverStdout = options.at("server-stdout");
    long before = ResidentKiB(pid);
    std::vector<int> fds;
    for (long i = 0; i < clients; ++i) {
        int fd = ConnectNonBlocking(port);
        fds.push_back(fd);
        if (i % 256 == 255)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (long i = 0; i < clients; ++i) {
        std::string hello = Hello(static_cast<std::uint32_t>(0x400000 + i), "idle");
        for (int attempt = 0; ::send(fds[i], hello.data(), hello.size(), MSG_NOSIGNAL) < 0; ++attempt) {
            if (errno != EAGAIN || attempt > 1000)
                Fail("could not send a hello");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (!ServerShowsCount(serverStdout, clients)) {
        if (Clock::now() > deadline)
            Fail("the server did not admit every client");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    long after = ResidentKiB(pid);
    std::printf(
        "mode=hold clients=%ld resident_before_kib=%ld resident_after_kib=%ld bytes_per_client=%.0f\n",
        clients, before, after, 1024.0 * static_cast<double>(after - before) / static_cast<double>(clients));
    for (int fd : fds)
        ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (argc < 2)
        Fail("usage: load_generator pingpong|connect|hold --option value ...");
    std::string mode = argv[1];
    auto options = ParseOptions(argc, argv);
    if (mode == "pingpong")
        return RunPingPong(options);
    if (mode == "connect")
        return RunConnect(options);
    if (mode == "hold")
        return RunHold(options);
    Fail("unknown mode " + mode);
}
