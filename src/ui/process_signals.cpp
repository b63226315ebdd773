#include "ui/process_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

#include "app/command_ids.h"

namespace {

int signalFd = -1;

sigset_t ProcessSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, RestartSignal());
    return signals;
}

int CommandFor(std::uint32_t signal) {
    if (signal == SIGHUP)
        return CMD_RELOAD_SETTINGS;
    if (signal == SIGUSR1)
        return CMD_REOPEN_LOG;
    if (signal == SIGUSR2)
        return CMD_HAND_OVER;
    if (static_cast<int>(signal) == RestartSignal())
        return CMD_STORE_FOR_RESTART;
    return IDM_EXIT;
}

void OnSignal(void* context) {
    auto* loop = static_cast<EventLoop*>(context);
    signalfd_siginfo info;
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        loop->Post(CommandFor(info.ssi_signo));
}

}  // namespace

void BlockProcessSignals() {
    sigset_t signals = ProcessSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void UnblockProcessSignals() {
    sigset_t signals = ProcessSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

bool WatchProcessSignals(EventLoop& loop) {
    sigset_t signals = ProcessSignals();
    signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0)
        return false;
    loop.WatchDescriptor(signalFd, &OnSignal, &loop);
    return true;
}
