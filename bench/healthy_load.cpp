// The load generator's healthy mode: what ordinary players see while someone attacks the server.
//
//   healthy --port P [--pairs N] [--interval-ms I] [--probe-ms M] [--seconds S]
//       N pairs (default 4, each with its own match key) exchange 32-byte messages: a pinger sends its next
//       message I ms (default 2) after the last one, or as soon as the echo is back if that is later. Every
//       message differs from the one before and is checked byte for byte on its way back. Every M ms (default
//       100) a new pair connects and says hello; the time until both have their start message is its new-pair
//       time, and a new pair that is closed, or not matched within 5 s, counts as failed.
//       The run is cut into phases by SIGUSR1: each signal prints the figures of the phase that ends and
//       starts the next, so that the same pairs are measured before, during and after an attack. SIGTERM
//       prints the last phase and ends the run; S seconds (default 600) bound it in any case.

#include "healthy_load.h"

#include <signal.h>

namespace bench {
namespace {

volatile sig_atomic_t phaseEnded = 0;
volatile sig_atomic_t runEnded = 0;

void OnSignal(int signal) {
    if (signal == SIGUSR1)
        phaseEnded = 1;
    else
        runEnded = 1;
}

constexpr long kMessageSize = 32;
constexpr auto kNewPairDeadline = std::chrono::seconds(5);
constexpr std::uint64_t kProbeTag = 1u << 30;

struct HealthyPair {
    Endpoint pinger, echoer;
    int startsSeen = 0;
    bool awaitingEcho = false, failed = false;
    long round = 0;
    Clock::time_point sentAt, nextSend;
    std::string expected;
};

struct NewPair {
    Endpoint first, second;
    int startsSeen = 0;
    bool active = false;
    Clock::time_point startedAt;
};

struct Phase {
    std::vector<double> rttMicros, newPairMicros;
    long newPairsFailed = 0, errors = 0;
};

double Micros(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

double Percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void PrintPhase(int number, Phase& phase) {
    std::printf(
        "mode=healthy phase=%d messages=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f new_pairs=%zu "
        "new_pair_p50_us=%.0f new_pair_p99_us=%.0f new_pair_max_us=%.0f new_pairs_failed=%ld errors=%ld\n",
        number, phase.rttMicros.size(), Percentile(phase.rttMicros, 0.5), Percentile(phase.rttMicros, 0.99),
        Percentile(phase.rttMicros, 1.0), phase.newPairMicros.size(), Percentile(phase.newPairMicros, 0.5),
        Percentile(phase.newPairMicros, 0.99), Percentile(phase.newPairMicros, 1.0), phase.newPairsFailed,
        phase.errors);
    std::fflush(stdout);
    phase = Phase();
}

void Close(Endpoint& end) {
    if (end.fd >= 0)
        ::close(end.fd);
    end = Endpoint();
}

std::string Message(long round) {
    std::string message(kMessageSize - 1, static_cast<char>('A' + round % 26));
    message.push_back('\0');
    return message;
}

}  // namespace

int RunHealthy(const std::map<std::string, std::string>& options) {
    int port = static_cast<int>(Number(options, "port"));
    long pairCount = Number(options, "pairs", 4);
    auto interval = std::chrono::milliseconds(Number(options, "interval-ms", 2));
    auto probeEvery = std::chrono::milliseconds(Number(options, "probe-ms", 100));
    Clock::time_point endOfRun = Clock::now() + std::chrono::seconds(Number(options, "seconds", 600));
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    Epoll epoll;
    std::vector<HealthyPair> pairs(static_cast<std::size_t>(pairCount));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::uint32_t key = 0x30000000u + static_cast<std::uint32_t>(i);
        pairs[i].pinger.fd = ConnectNonBlocking(port);
        pairs[i].echoer.fd = ConnectNonBlocking(port);
        pairs[i].pinger.out = Hello(key, "pinger");
        pairs[i].echoer.out = Hello(key, "echoer");
        epoll.Add(pairs[i].pinger.fd, i * 2);
        epoll.Add(pairs[i].echoer.fd, i * 2 + 1);
    }
    NewPair newPair;
    std::uint32_t newPairKey = 0x38000000u;
    Clock::time_point nextNewPair = Clock::now();
    Phase phase;
    int phaseNumber = 1;
    bool announced = false;

    auto send = [&](HealthyPair& pair, Clock::time_point now) {
        pair.expected = Message(++pair.round);
        pair.sentAt = now;
        pair.nextSend = now + interval;
        pair.awaitingEcho = true;
        pair.pinger.out += pair.expected;
        if (!Flush(pair.pinger)) {
            pair.failed = true;
            ++phase.errors;
        }
    };
    auto endNewPair = [&](bool matched, Clock::time_point now) {
        if (matched)
            phase.newPairMicros.push_back(Micros(now - newPair.startedAt));
        else
            ++phase.newPairsFailed;
        Close(newPair.first);
        Close(newPair.second);
        newPair = NewPair();
    };

    epoll_event events[64];
    while (!runEnded && Clock::now() < endOfRun) {
        int n = epoll.Wait(events, 64, 1);
        Clock::time_point now = Clock::now();
        for (int e = 0; e < n; ++e) {
            std::uint64_t tag = events[e].data.u64;
            if (tag >= kProbeTag) {
                if (!newPair.active)
                    continue;
                Endpoint& end = tag == kProbeTag ? newPair.first : newPair.second;
                bool open =
                    (!(events[e].events & EPOLLOUT) || Flush(end)) && Drain(end, [&](const std::string& got) {
                        if (got.size() == 11)
                            ++newPair.startsSeen;
                    });
                if (newPair.startsSeen == 2)
                    endNewPair(true, now);
                else if (!open)
                    endNewPair(false, now);
                continue;
            }
            HealthyPair& pair = pairs[tag / 2];
            if (pair.failed)
                continue;
            bool isPinger = tag % 2 == 0;
            Endpoint& end = isPinger ? pair.pinger : pair.echoer;
            bool open =
                (!(events[e].events & EPOLLOUT) || Flush(end)) && Drain(end, [&](const std::string& got) {
                    if (pair.startsSeen < 2) {
                        pair.startsSeen += got.size() == 11 ? 1 : 0;
                        return;
                    }
                    if (!pair.awaitingEcho || got != pair.expected) {
                        pair.failed = true;
                        ++phase.errors;
                        return;
                    }
                    if (!isPinger) {
                        end.out += got;
                        Flush(end);
                        return;
                    }
                    pair.awaitingEcho = false;
                    phase.rttMicros.push_back(Micros(now - pair.sentAt));
                });
            if (!open && !pair.failed) {
                pair.failed = true;
                ++phase.errors;
            }
        }
        bool allStarted = true;
        for (HealthyPair& pair : pairs) {
            allStarted = allStarted && pair.startsSeen == 2;
            if (pair.startsSeen == 2 && !pair.failed && !pair.awaitingEcho && now >= pair.nextSend)
                send(pair, now);
        }
        if (!announced && allStarted) {
            std::printf("ready pairs=%ld\n", pairCount);
            std::fflush(stdout);
            announced = true;
        }
        if (newPair.active && now - newPair.startedAt > kNewPairDeadline)
            endNewPair(false, now);
        if (!newPair.active && now >= nextNewPair) {
            nextNewPair = now + probeEvery;
            newPair.active = true;
            newPair.startedAt = now;
            newPair.first.fd = ConnectNonBlocking(port);
            newPair.second.fd = ConnectNonBlocking(port);
            newPair.first.out = Hello(newPairKey, "first");
            newPair.second.out = Hello(newPairKey++, "second");
            epoll.Add(newPair.first.fd, kProbeTag);
            epoll.Add(newPair.second.fd, kProbeTag + 1);
        }
        if (phaseEnded) {
            phaseEnded = 0;
            PrintPhase(phaseNumber++, phase);
        }
    }
    PrintPhase(phaseNumber, phase);
    return 0;
}

}  // namespace bench
