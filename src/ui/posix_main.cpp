// The Linux program entry: the same start-up and shutdown order as the Windows program, around an epoll
// loop instead of a window's message queue.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/command_ids.h"
#include "platform/posix/file_locations.h"
#include "platform/posix/journal_stream.h"
#include "platform/posix/successor_process.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "status/status_service.h"
#include "ui/command_line.h"
#include "ui/handover_exchange.h"
#include "ui/linux_front_end.h"
#include "ui/process_setup.h"
#include "ui/process_signals.h"
#include "ui/restart_store.h"
#include "ui/service_state.h"
#include "ui/settings_check.h"

namespace {

// The handlers are in place before the Application is built: its start-up may show an alert, whose loop
// dispatches commands (a signal's Exit) while the constructor runs.
struct Program {
    explicit Program(EventLoop& loop) : loop(loop) {}
    EventLoop& loop;
    Application* application = nullptr;
    // The command line, given again to a successor.
    std::vector<std::string> arguments;
    // Set once a successor has taken every client over: this program ends without a word to any of them.
    bool handedOver = false;
    int handoverChannel = -1;
    ServiceState* service = nullptr;
};

void HandOver(Program& program) {
    std::string failure;
    pid_t successor = -1;
    if (program.handedOver)
        return;
    if (!HandOverToSuccessor(*program.application, program.arguments, program.handoverChannel, successor,
                             failure)) {
        ShowStatusNote(FromNarrow("the hand-over failed: " + failure + "; serving on"));
        return;
    }
    program.handedOver = true;
    // Under a service manager the successor is its main process before this one ends. Should the manager
    // not answer, the clients are the successor's all the same: it is said, and this one ends.
    if (program.service != nullptr && !program.service->HandedOver(successor))
        ShowStatusNote(u"the service manager did not confirm the successor as the main process");
    DestroyMainWindow(program.loop.AsWindow());
}

// The stop of `systemctl restart`: every client waits in the service manager's store for the next start.
void KeepForRestart(Program& program) {
    std::string failure;
    if (program.handedOver)
        return;
    if (!StoreForRestart(*program.application, failure)) {
        ShowStatusNote(
            FromNarrow("the clients could not be kept for the restart: " + failure + "; serving on"));
        return;
    }
    program.handedOver = true;
    DestroyMainWindow(program.loop.AsWindow());
}

void DispatchCommand(void* context, int command) {
    auto* program = static_cast<Program*>(context);
    if (program->application != nullptr && command == CMD_HAND_OVER) {
        HandOver(*program);
    } else if (program->application != nullptr && command == CMD_STORE_FOR_RESTART) {
        KeepForRestart(*program);
    } else if (program->application != nullptr && program->service != nullptr &&
               command == CMD_RELOAD_SETTINGS) {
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

void PrepareSocketEvents(void* context, SocketHandle next, SocketHandle afterNext) {
    static_cast<Program*>(context)->application->PrepareSocketEvents(next, afterNext);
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

    // What a program before this one kept in the service manager's store across a restart: taken before
    // anything else is opened.
    std::string restartFailure;
    StoredRestart restart = TakeStoredRestart(restartFailure);
    if (!restartFailure.empty()) {
        std::fprintf(
            stderr,
            "%skestrelmoor: the clients kept for the restart cannot be taken over: %s; serving afresh\n",
            JournalPrefix(JournalPriority::kWarning).c_str(), restartFailure.c_str());
        // The store's copy of the log would keep its lock from this program.
        EmptyStore(restart.names);
        restart.names.clear();
    }

    PrepareSocketProcess();
    EventLoop loop;
    const LinuxFrontEnd& frontEnd = commandLine.console ? kConsoleFrontEnd : *ChooseFrontEnd();
    InstallFrontEnd(frontEnd.table);
    if (!frontEnd.open(loop))
        return 1;

    // Started by a program that hands its clients over: its state first, before anything is opened.
    int predecessorChannel = TakeHandoverChannel();
    std::unique_ptr<HandedOver> predecessor;
    std::string handoverFailure;
    if (predecessorChannel >= 0) {
        predecessor = ReceivePredecessorState(predecessorChannel, handoverFailure);
        if (predecessor == nullptr) {
            std::fprintf(stderr, "%skestrelmoor: cannot take over: %s\n",
                         JournalPrefix(JournalPriority::kError).c_str(), handoverFailure.c_str());
            return 1;
        }
    } else {
        predecessor = std::move(restart.state);
    }

    Program program(loop);
    program.arguments.assign(argv, argv + argc);
    loop.SetHandlers({&program, &DispatchCommand, &DispatchSocketEvent, &PrepareSocketEvents});
    program.application = new Application(loop.AsWindow(), predecessor.get());
    // The status is there to be asked for before the first client can connect. A successor's comes once
    // its predecessor, which answers on the same socket until it ends, is gone.
    std::unique_ptr<StatusService> status;
    if (program.application->Server() != nullptr && predecessor == nullptr)
        status = std::make_unique<StatusService>(loop, *program.application, commandLine.controlSocket);
    program.application->ShowStartingStatus(frontEnd.panel());
    if (predecessor != nullptr && predecessorChannel < 0) {
        // Back from the store: the clients are this program's alone, nobody else serves them.
        program.application->TakeOverClients();
        EmptyStore(restart.names);
        if (program.application->Server() != nullptr && !program.application->ListeningFailed()) {
            program.application->Server()->StartAcceptThread();
            status = std::make_unique<StatusService>(loop, *program.application, commandLine.controlSocket);
        }
    } else if (predecessor != nullptr) {
        if (!CompleteTakeOver(*program.application, predecessorChannel, handoverFailure)) {
            std::fprintf(stderr, "%skestrelmoor: cannot take over: %s\n",
                         JournalPrefix(JournalPriority::kError).c_str(), handoverFailure.c_str());
            return 1;
        }
        if (program.application->Server() != nullptr)
            status = std::make_unique<StatusService>(loop, *program.application, commandLine.controlSocket);
    }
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
    // A program that handed over is not the service stopping: the successor serves on.
    if (!program.handedOver)
        service.Stopping();
    status.reset();
    delete program.application;
    return notServing ? 1 : 0;
}
