// The Linux program entry: the same start-up and shutdown order as the Windows program, around an epoll
// loop instead of a window's message queue.

#include <cstdio>
#include <memory>

#include "app/application.h"
#include "app/command_ids.h"
#include "platform/posix/file_locations.h"
#include "platform/posix/journal_stream.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "status/status_service.h"
#include "ui/command_line.h"
#include "ui/linux_front_end.h"
#include "ui/process_setup.h"
#include "ui/process_signals.h"
#include "ui/service_state.h"
#include "ui/settings_check.h"

namespace {

// The handlers are in place before the Application is built: its start-up may show an alert, whose loop
// dispatches commands (a signal's Exit) while the constructor runs.
struct Program {
    EventLoop& loop;
    Application* application = nullptr;
    ServiceState* service = nullptr;
};

void DispatchCommand(void* context, int command) {
    auto* program = static_cast<Program*>(context);
    if (program->application != nullptr && program->service != nullptr && command == CMD_RELOAD_SETTINGS) {
        program->service->Reloading();
        program->application->OnCommand(command);
        program->service->Reloaded();
    } else if (program->application != nullptr) {
        program->application->OnCommand(command);
    } else if (command == IDM_EXIT) {
        // As the Windows program ends during a start-up alert: the window goes, and the start-up runs out
        // without serving.
        DestroyMainWindow(program->loop.AsWindow());
    }
}

// Only the Application's server watches sockets, so their events come once it exists.
void DispatchSocketEvent(void* context, SocketHandle socket, int event) {
    static_cast<Program*>(context)->application->OnSocketEvent(socket, event);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before anything else: a service manager's SIGHUP (a reload asked for while the program starts) must
    // not end it by the signal's default action.
    BlockProcessSignals();
    CommandLine commandLine = ParseCommandLine(argc, argv);
    if (commandLine.request != CommandLine::Request::Serve)
        UnblockProcessSignals();
    if (commandLine.request == CommandLine::Request::Check)
        return CheckSettings(commandLine);
    if (commandLine.request != CommandLine::Request::Serve)
        return AnswerWithoutServing(commandLine);
    if (!commandLine.settingsFile.empty())
        UseSettingsFile(commandLine.settingsFile);
    // The file next to the program as well as one named by --settings: serving on the defaults, with the
    // built-in token key, is not what the user who wrote a file asked for.
    MakeSettingsDirectory();
    std::string problem;
    if (!CheckSettingsFile(ToNarrow(SettingsPathForExecutable()), problem)) {
        std::fprintf(stderr, "%skestrelmoor: %s\n", JournalPrefix(JournalPriority::kError).c_str(),
                     problem.c_str());
        return 1;
    }
    if (!commandLine.logDirectory.empty())
        UseLogDirectory(commandLine.logDirectory);

    PrepareSocketProcess();
    EventLoop loop;
    const LinuxFrontEnd& frontEnd = commandLine.console ? kConsoleFrontEnd : *ChooseFrontEnd();
    InstallFrontEnd(frontEnd.table);
    if (!frontEnd.open(loop))
        return 1;

    Program program{loop};
    loop.SetHandlers({&program, &DispatchCommand, &DispatchSocketEvent});
    program.application = new Application(loop.AsWindow());
    // The status is there to be asked for before the first client can connect.
    std::unique_ptr<StatusService> status;
    if (program.application->Server() != nullptr)
        status = std::make_unique<StatusService>(loop, *program.application, commandLine.controlSocket);
    program.application->ShowStartingStatus(frontEnd.panel());
    // A service manager must see that nothing serves; the window stays, showing why, as on Windows.
    bool notServing = &frontEnd == &kConsoleFrontEnd && program.application->ListeningFailed();
    ServiceState service(loop, *program.application);
    if (!notServing) {
        // Ready only once listening succeeded: a start that cannot serve fails `systemctl start`.
        if (program.application->Server() != nullptr && !program.application->ListeningFailed()) {
            service.Ready();
            program.service = &service;
        }
        frontEnd.run(loop);
    }
    program.service = nullptr;
    service.Stopping();
    status.reset();
    delete program.application;
    return notServing ? 1 : 0;
}
