// The Linux program entry: the same start-up and shutdown order as the Windows program, around an epoll
// loop instead of a window's message queue.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/application.h"
#include "app/command_ids.h"
#include "ui/linux_front_end.h"

namespace {

void PrepareProcess() {
    // Descriptor 0 must never become a socket: the program uses the value 0 for "no socket".
    int fd;
    while ((fd = ::open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
    }
    if (fd > 2)
        ::close(fd);
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked in every thread; the front end takes them through a signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // One descriptor per client: a server raises its soft limit as far as it may.
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void DispatchCommand(void* application, int command) {
    static_cast<Application*>(application)->OnCommand(command);
}

void DispatchSocketEvent(void* application, SocketHandle socket, int event) {
    static_cast<Application*>(application)->OnSocketEvent(socket, event);
}

}  // namespace

int main() {
    PrepareProcess();
    EventLoop loop;
    const LinuxFrontEnd& frontEnd = *ChooseFrontEnd();
    InstallFrontEnd(frontEnd.table);
    if (!frontEnd.open(loop))
        return 1;

    auto* application = new Application(loop.AsWindow());
    loop.SetHandlers({application, &DispatchCommand, &DispatchSocketEvent});
    application->ShowStartingStatus(frontEnd.panel());
    frontEnd.run(loop);
    delete application;
    return 0;
}
