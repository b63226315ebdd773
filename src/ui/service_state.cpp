#include "ui/service_state.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/posix/service_notify.h"
#include "platform/text.h"

namespace {

// The status line follows the players within this much; a datagram per arrival would cost the manager
// as much as the journal lines it replaces.
constexpr std::uint64_t kStatusIntervalMicroseconds = 1000000;

void TakeExpirations(int timer) {
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t taken = ::read(timer, &expirations, sizeof expirations);
}

}  // namespace

ServiceState::ServiceState(EventLoop& loop, Application& application) : application(application), loop(loop) {
    if (!ServiceManagerListens())
        return;
    // Half the manager's interval, as it asks: one late wake-up must not cost the service its life.
    if (std::uint64_t watchdog = WatchdogMicroseconds(); watchdog > 0)
        watchdogTimer = StartTimer(watchdog / 2, &ServiceState::OnWatchdog);
    statusTimer = StartTimer(kStatusIntervalMicroseconds, &ServiceState::OnStatusTimer);
}

ServiceState::~ServiceState() {
    for (int timer : {watchdogTimer, statusTimer}) {
        if (timer >= 0)
            ::close(timer);
    }
}

int ServiceState::StartTimer(std::uint64_t intervalMicroseconds, void (*callback)(void*)) {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    itimerspec interval{};
    interval.it_interval.tv_sec = static_cast<time_t>(intervalMicroseconds / 1000000);
    interval.it_interval.tv_nsec = static_cast<long>(intervalMicroseconds % 1000000) * 1000;
    interval.it_value = interval.it_interval;
    ::timerfd_settime(fd, 0, &interval, nullptr);
    loop.WatchDescriptor(fd, callback, this);
    return fd;
}

void ServiceState::OnWatchdog(void* context) {
    auto* state = static_cast<ServiceState*>(context);
    TakeExpirations(state->watchdogTimer);
    NotifyServiceManager("WATCHDOG=1");
}

void ServiceState::OnStatusTimer(void* context) {
    auto* state = static_cast<ServiceState*>(context);
    TakeExpirations(state->statusTimer);
    const ServerCounters& counters = state->application.Counters();
    Seen now{state->application.PlayerCount(), counters.pairsMatched,
             counters.relaysEndedNormally + counters.relaysFailed + counters.relaysDropped,
             state->application.CopyBuffer()};
    if (now == state->seen)
        return;
    state->seen = now;
    std::string line = state->StatusLine();
    if (line != state->lastStatus && NotifyServiceManager("STATUS=" + line))
        state->lastStatus = line;
}

std::string ServiceState::StatusLine() {
    std::size_t players = application.PlayerCount();
    std::size_t pairs = application.PairCount();
    std::string address = Utf16ToUtf8(application.CopyBuffer());
    return std::to_string(players) + (players == 1 ? " player, " : " players, ") + std::to_string(pairs) +
           (pairs == 1 ? " pair" : " pairs") + (address.empty() ? "" : "; address " + address);
}

void ServiceState::Ready() {
    lastStatus = StatusLine();
    NotifyServiceManager("READY=1\nSTATUS=" + lastStatus);
}

void ServiceState::Reloading() {
    NotifyServiceManager(ReloadingState());
}

void ServiceState::Reloaded() {
    lastStatus = StatusLine();
    NotifyServiceManager("READY=1\nSTATUS=" + lastStatus);
}

bool ServiceState::HandedOver(pid_t successor) {
    // Long enough for a busy manager; the successor serves meanwhile, and waits as long for this one to go.
    constexpr int kManagerAnswerMilliseconds = 3000;
    if (!ServiceManagerListens())
        return true;
    return NotifyServiceManager("MAINPID=" + std::to_string(successor) + "\nSTATUS=handed over to process " +
                                std::to_string(successor)) &&
           AwaitServiceManager(kManagerAnswerMilliseconds);
}

void ServiceState::Stopping() {
    NotifyServiceManager("STOPPING=1\nSTATUS=stopping");
}
