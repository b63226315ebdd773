// Kestrelmoor's load generator: epoll, non-blocking, no third-party code.
//
//   pingpong --pairs N --size S --rounds M [TARGETS] [--stretches K] [--threads T] [--samples FILE]
//       TARGETS: [--port P --server-pid PID] [--forwarder-port P --forwarder-pid PID]
//                [--haproxy-port P --haproxy-pid PID --echo-port E]
//       N pairs ping-pong M messages of S bytes (the terminator included); one side echoes. They do so
//       through each target given: the relay at 127.0.0.1:P (each pair with its own match key), the bare
//       forwarder (pairs by order of arrival, no hello), haproxy (which forwards to our echo side at port E),
//       and always directly over loopback TCP with the same echo work. Prints each target's figures, then the
//       relay's ratios to the others. --stretches K (default 1) splits the rounds into K stretches in which
//       the targets take turns; --threads T (default 1) shares the pairs among T threads.
//   connect --port P --pairs N [--server-pid PID]
//       Pairs matched per second, from connect to both start messages, 64 pairs at a time.
//   hold --port P --clients N --server-pid PID --server-stdout FILE
//       N idle clients, each admitted and waiting; the server's resident memory per client.
//   healthy --port P ...
//       Paced pairs and new pairs beside an attack, phase by phase (healthy_load.cpp says more).
//   stream --port P ...
//       One pair streaming messages flat out through the relay (stream_load.cpp says more).

#include "healthy_load.h"
#include "stream_load.h"

namespace {

using namespace bench;

// Where a stretch's pairs talk. Relay pairs say hello and wait for the start message; the others are paired
// by the order of their connects (forwarder) or by accepting the far end ourselves (haproxy, direct).
struct Target {
    std::string name;
    int port = 0;      // where the pingers connect; 0 for direct, which listens itself
    long pid = 0;      // the process in the middle, whose CPU is reported
    int echoPort = 0;  // haproxy: where it forwards to, our echo side
};

struct PingPongResult {
    double roundTripsPerSecond = 0;
    std::vector<double> rttMicros;  // sorted once Finish ran
    double ownCpu = 0, middleCpu = 0, seconds = 0;

    // Adds a measured stretch.
    void Add(const PingPongResult& stretch) {
        ownCpu += stretch.ownCpu;
        middleCpu += stretch.middleCpu;
        seconds += stretch.seconds;
        rttMicros.insert(rttMicros.end(), stretch.rttMicros.begin(), stretch.rttMicros.end());
    }
    // What one round trip costs the process in the middle: its CPU time, whatever the round trips per
    // second, so it tells the cost apart from how fast the generator and the scheduler let the load come.
    double MiddleCpuMicrosPerRoundTrip() const {
        return rttMicros.empty() ? 0 : 1e6 * middleCpu / static_cast<double>(rttMicros.size());
    }
    void Finish() {
        roundTripsPerSecond = static_cast<double>(rttMicros.size()) / seconds;
        std::sort(rttMicros.begin(), rttMicros.end());
    }
};

int Listen(int port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0)
        Fail("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
    return listener;
}

int LocalPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The far end of a pinger's connection, as it arrives at our own listener; bounded, so that a proxy that
// never connects ends the run instead of hanging it.
int AcceptWithin(int listener, int milliseconds) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, milliseconds) != 1)
        Fail("nothing arrived at the echo side");
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

std::vector<std::unique_ptr<Conversation>> ConnectPairs(const Target& target, long pairs) {
    std::vector<std::unique_ptr<Conversation>> conversations;
    int listener = -1;
    if (target.name == "direct")
        listener = Listen(0);
    else if (target.name == "haproxy")
        listener = Listen(target.echoPort);
    int pingerPort = target.name == "direct" ? LocalPort(listener) : target.port;
    for (long i = 0; i < pairs; ++i) {
        auto c = std::make_unique<Conversation>();
        if (target.name == "relay") {
            c->pinger.fd = ConnectNonBlocking(target.port);
            c->echoer.fd = ConnectNonBlocking(target.port);
            c->pinger.out = Hello(static_cast<std::uint32_t>(0x10000 + i), "pinger");
            c->echoer.out = Hello(static_cast<std::uint32_t>(0x10000 + i), "echoer");
        } else {
            // One connect at a time: the forwarder pairs by order of arrival, and our listener's next arrival
            // is this pinger's far end.
            c->pinger.fd = ConnectBlocking(pingerPort);
            c->echoer.fd = listener >= 0 ? AcceptWithin(listener, 5000) : ConnectBlocking(pingerPort);
            c->startsSeen = 2;
        }
        conversations.push_back(std::move(c));
    }
    if (listener >= 0)
        ::close(listener);
    return conversations;
}

// What the threads of one stretch share: the moment the last pair finished warming up opens the measurement.
struct Measurement {
    std::atomic<long> warmingUp{0};
    Clock::time_point from{};
    double ownCpuFrom = 0, middleCpuFrom = 0;
    long middlePid = 0;
};

// One thread's share of the conversations, run to the end; the measured round-trip times go to samples.
void Converse(const std::vector<Conversation*>& conversations, long size, long rounds,
              Measurement& measurement, std::vector<double>& samples) {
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
    auto begin = [&](Conversation& c) {
        c.roundsLeft = rounds + warmup;
        c.sentAt = Clock::now();
        c.expected = roundMessage(c.roundsLeft);
        Queue(c.pinger, c.expected);
    };
    for (Conversation* c : conversations) {
        if (c->startsSeen == 2)
            begin(*c);
    }
    long running = static_cast<long>(conversations.size());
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
                if (--c.roundsLeft == rounds && measurement.warmingUp.fetch_sub(1) == 1) {
                    measurement.from = now;
                    measurement.ownCpuFrom = OwnCpuSeconds();
                    measurement.middleCpuFrom = ProcessCpuSeconds(measurement.middlePid);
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
                Fail("the far side closed a connection");
        }
    }
}

PingPongResult PingPong(const Target& target, long pairs, long size, long rounds, long threads) {
    auto conversations = ConnectPairs(target, pairs);
    Measurement measurement;
    measurement.warmingUp = pairs;
    measurement.middlePid = target.pid;
    // Conversations are dealt to the threads in turn; each thread has its own epoll and its own samples.
    std::vector<std::vector<Conversation*>> shares(static_cast<std::size_t>(std::min(threads, pairs)));
    for (std::size_t i = 0; i < conversations.size(); ++i)
        shares[i % shares.size()].push_back(conversations[i].get());
    std::vector<std::vector<double>> samples(shares.size());
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < shares.size(); ++t) {
        samples[t].reserve(static_cast<std::size_t>(rounds) * shares[t].size());
        workers.emplace_back(Converse, std::cref(shares[t]), size, rounds, std::ref(measurement),
                             std::ref(samples[t]));
    }
    for (std::thread& worker : workers)
        worker.join();
    Clock::time_point end = Clock::now();
    PingPongResult result;
    result.seconds = std::chrono::duration<double>(end - measurement.from).count();
    result.ownCpu = OwnCpuSeconds() - measurement.ownCpuFrom;
    result.middleCpu = ProcessCpuSeconds(target.pid) - measurement.middleCpuFrom;
    // Pairs that finished their warm-up early measured a little before the measurement opened; their share is
    // small.
    for (const auto& share : samples)
        result.rttMicros.insert(result.rttMicros.end(), share.begin(), share.end());
    for (auto& c : conversations) {
        ::close(c->pinger.fd);
        ::close(c->echoer.fd);
    }
    return result;
}

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void Report(const std::string& target, const PingPongResult& r, long pairs, long size) {
    std::printf(
        "mode=pingpong target=%s pairs=%ld size=%ld round_trips=%zu seconds=%.3f rtps=%.0f p50_us=%.1f "
        "p90_us=%.1f p99_us=%.1f max_us=%.1f generator_cpu_pct=%.0f middle_cpu_pct=%.0f "
        "middle_cpu_us_per_rt=%.2f\n",
        target.c_str(), pairs, size, r.rttMicros.size(), r.seconds, r.roundTripsPerSecond,
        Percentile(r.rttMicros, 0.50), Percentile(r.rttMicros, 0.90), Percentile(r.rttMicros, 0.99),
        r.rttMicros.empty() ? 0 : r.rttMicros.back(), 100 * r.ownCpu / r.seconds,
        100 * r.middleCpu / r.seconds, r.MiddleCpuMicrosPerRoundTrip());
}

// The distributions as percentiles, one row per per-mille: the per-mille, then one column per target.
void WriteSamples(const std::string& path, const std::vector<Target>& targets,
                  const std::vector<PingPongResult>& results) {
    std::ofstream out(path);
    out << "# permille";
    for (const Target& target : targets)
        out << ' ' << target.name << "_us";
    out << '\n';
    for (int permille = 0; permille <= 1000; ++permille) {
        double p = std::min(permille / 1000.0, 0.9999);
        out << permille / 10.0;
        for (const PingPongResult& result : results)
            out << ' ' << Percentile(result.rttMicros, p);
        out << '\n';
    }
}

int RunPingPong(const std::map<std::string, std::string>& options) {
    long pairs = Number(options, "pairs"), size = Number(options, "size"), rounds = Number(options, "rounds");
    long stretches = Number(options, "stretches", 1), threads = Number(options, "threads", 1);
    if (size < 1)
        Fail("--size counts the terminator, so it is at least 1");
    if (stretches < 1 || rounds / stretches < 1)
        Fail("--stretches must be between 1 and --rounds");
    if (threads < 1)
        Fail("--threads is at least 1");
    std::vector<Target> targets;
    if (options.count("port"))
        targets.push_back(
            {"relay", static_cast<int>(Number(options, "port")), Number(options, "server-pid", 0)});
    if (options.count("forwarder-port"))
        targets.push_back({"forwarder", static_cast<int>(Number(options, "forwarder-port")),
                           Number(options, "forwarder-pid", 0)});
    if (options.count("haproxy-port"))
        targets.push_back({"haproxy", static_cast<int>(Number(options, "haproxy-port")),
                           Number(options, "haproxy-pid", 0),
                           static_cast<int>(Number(options, "echo-port"))});
    targets.push_back({"direct", 0, 0});
    // The targets take turns stretch by stretch, so that every figure comes from the same stretch of time on
    // a machine whose speed drifts.
    std::vector<PingPongResult> results(targets.size());
    for (long i = 0; i < stretches; ++i) {
        for (std::size_t t = 0; t < targets.size(); ++t)
            results[t].Add(PingPong(targets[t], pairs, size, rounds / stretches, threads));
    }
    for (std::size_t t = 0; t < targets.size(); ++t) {
        results[t].Finish();
        Report(targets[t].name, results[t], pairs, size);
    }
    if (targets.front().name == "relay") {
        std::printf("mode=pingpong target=ratio pairs=%ld size=%ld", pairs, size);
        const PingPongResult& relay = results.front();
        for (std::size_t t = 1; t < targets.size(); ++t) {
            const PingPongResult& other = results[t];
            const char* name = targets[t].name.c_str();
            std::printf(" rtps_relay_over_%s=%.3f p50_relay_over_%s=%.2f p99_relay_over_%s=%.2f", name,
                        relay.roundTripsPerSecond / other.roundTripsPerSecond, name,
                        Percentile(relay.rttMicros, 0.5) / Percentile(other.rttMicros, 0.5), name,
                        Percentile(relay.rttMicros, 0.99) / Percentile(other.rttMicros, 0.99));
            if (other.middleCpu > 0)
                std::printf(" cpu_per_rt_relay_over_%s=%.3f", name,
                            relay.MiddleCpuMicrosPerRoundTrip() / other.MiddleCpuMicrosPerRoundTrip());
        }
        std::printf("\n");
    }
    auto samples = options.find("samples");
    if (samples != options.end())
        WriteSamples(samples->second, targets, results);
    return 0;
}

int RunConnect(const std::map<std::string, std::string>& options) {
    int port = static_cast<int>(Number(options, "port"));
    long pairs = Number(options, "pairs"), pid = Number(options, "server-pid", 0);
    // With --key every pair shares that one key, each side allowing only its partner's name.
    long sharedKey = Number(options, "key", 0);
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
            c->pinger.fd = ConnectNonBlocking(port);
            c->echoer.fd = ConnectNonBlocking(port);
            if (sharedKey != 0) {
                std::string number = std::to_string(done + i);
                c->pinger.out = Hello(static_cast<std::uint32_t>(sharedKey), "f" + number, "s" + number);
                c->echoer.out = Hello(static_cast<std::uint32_t>(sharedKey), "s" + number, "f" + number);
            } else {
                std::uint32_t key = static_cast<std::uint32_t>(0x200000 + done + i);
                c->pinger.out = Hello(key, "first");
                c->echoer.out = Hello(key, "second");
            }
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
        "generator_cpu_pct=%.0f server_cpu_pct=%.0f server_cpu_us_per_pair=%.1f\n",
        pairs, seconds, static_cast<double>(pairs) / seconds, Percentile(latencies, 0.5),
        Percentile(latencies, 0.99), 100 * (OwnCpuSeconds() - ownCpuFrom) / seconds,
        100 * (ProcessCpuSeconds(pid) - serverCpuFrom) / seconds,
        1e6 * (ProcessCpuSeconds(pid) - serverCpuFrom) / static_cast<double>(pairs));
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
    RaiseDescriptorLimit();
    if (argc < 2)
        Fail("usage: load_generator pingpong|connect|hold|healthy|stream --option value ...");
    std::string mode = argv[1];
    auto options = ParseOptions(argc, argv);
    if (mode == "pingpong")
        return RunPingPong(options);
    if (mode == "connect")
        return RunConnect(options);
    if (mode == "hold")
        return RunHold(options);
    if (mode == "healthy")
        return RunHealthy(options);
    if (mode == "stream")
        return RunStream(options);
    Fail("unknown mode " + mode);
}
