// The Linux program entry: the same start-up and shutdown order as the Windows program, around an epoll
// loop instead of a window's message queue.

#include <signal.h>

#include "app/application.h"
#include "platform/posix/file_locations.h"
#include "ui/command_line.h"
#include "ui/linux_front_end.h"
#include "ui/process_setup.h"

namespace {

// SIGINT and SIGTERM are blocked in every thread; the front end takes them through a signalfd.
void BlockTerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void DispatchCommand(void* application, int command) {
    static_cast<Application*>(application)->OnCommand(command);
}

void DispatchSocketEvent(void* application, SocketHandle socket, int event) {
    static_cast<Application*>(application)->OnSocketEvent(socket, event);
}

}  // namespace

int main(int argc, char* argv[]) {
    CommandLine commandLine = ParseCommandLine(argc, argv);
    if (commandLine.request != CommandLine::Request::Serve)
        return AnswerWithoutServing(commandLine);
    if (!commandLine.settingsFile.empty())
        UseSettingsFile(commandLine.settingsFile);
    if (!commandLine.logDirectory.empty())
        UseLogDirectory(commandLine.logDirectory);

    PrepareSocketProcess();
    BlockTerminationSignals();
    EventLoop loop;
    const LinuxFrontEnd& frontEnd = commandLine.console ? kConsoleFrontEnd : *ChooseFrontEnd();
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
