// What a watchful administrator does to the server in the benchmark: asks for the status over the control
// socket and scrapes the metrics, one after the other, every interval.
//
//   observer watch --control SOCKET --metrics-port P [--interval-ms I] [--seconds S]
//
// Each request is a fresh connection, as the status command and a scraper without keep-alive make, so at most
// two are held at once. Prints "ready connections=2" after the first pair of answers, and "observer=watch ..." with the counts when SIGTERM comes or S
// seconds (default 300) have passed. An answer that does not come, or comes without its header line or its
// last metric family, is counted as a failure.

#include <signal.h>
#include <sys/un.h>

#include "load_common.h"

namespace {

using namespace bench;

volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) {
    stopRequested = 1;
}

// Sends the request and reads until the server closes; empty on any failure.
std::string Ask(int fd, const std::string& request) {
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return answer;
    }
    char buffer[65536];
    ssize_t got;
    // A receive with a timeout fails with EINTR once a stopped process goes on, and the overhead benchmark
    // stops and continues the observer.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return got == 0 ? answer : std::string();
}

std::string AskStatus(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::string();
    }
    return Ask(fd, "status\n");
}

std::string Scrape(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::string();
    }
    return Ask(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "watch")
        Fail("usage: observer watch --control SOCKET --metrics-port P [--interval-ms I] [--seconds S]");
    auto options = ParseOptions(argc, argv);
    std::string control = options["control"];
    int port = static_cast<int>(Number(options, "metrics-port"));
    auto interval = std::chrono::milliseconds(Number(options, "interval-ms", 10));
    auto end = Clock::now() + std::chrono::seconds(Number(options, "seconds", 300));
    ::signal(SIGTERM, OnSignal);

    long rounds = 0, failures = 0;
    unsigned long long statusBytes = 0, metricsBytes = 0;
    auto next = Clock::now();
    while (!stopRequested && Clock::now() < end) {
        std::string status = AskStatus(control);
        std::string metrics = Scrape(port);
        bool good = status.rfind("Kestrelmoor ", 0) == 0 && metrics.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                    metrics.find("kestrelmoor_uptime_seconds ") != std::string::npos;
        failures += good ? 0 : 1;
        statusBytes += status.size();
        metricsBytes += metrics.size();
        if (++rounds == 1) {
            std::printf("ready connections=2\n");
            std::fflush(stdout);
        }
        // Rounds missed while stopped (the overhead benchmark pauses the observer) are not made up in a burst.
        next = std::max(next + interval, Clock::now());
        std::this_thread::sleep_until(next);
    }
    std::printf("observer=watch rounds=%ld failures=%ld status_bytes_each=%llu metrics_bytes_each=%llu\n", rounds,
                failures, rounds > 0 ? statusBytes / rounds : 0, rounds > 0 ? metricsBytes / rounds : 0);
    return failures == 0 ? 0 : 1;
}
