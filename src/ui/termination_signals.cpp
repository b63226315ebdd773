#include "ui/termination_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "app/command_ids.h"

namespace {

int signalFd = -1;

void OnSignal(void* context) {
    signalfd_siginfo info;
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    static_cast<EventLoop*>(context)->Post(IDM_EXIT);
}

}  // namespace

bool WatchTerminationSignals(EventLoop& loop) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0)
        return false;
    loop.WatchDescriptor(signalFd, &OnSignal, &loop);
    return true;
}
