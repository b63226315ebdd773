// The headless front end: each panel field set is one line on standard output, alerts go to standard
// error and do not block, and SIGINT or SIGTERM ends the program exactly as the Exit command does.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "app/command_ids.h"
#include "platform/text.h"
#include "ui/linux_front_end.h"
#include "ui/panel_text.h"

namespace {

EventLoop* consoleLoop = nullptr;
int signalFd = -1;

void ShowAlertOnConsole(std::u16string_view text, std::u16string_view title) {
    std::fprintf(stderr, "%s: %s\n", Utf16ToUtf8(title).c_str(), Utf16ToUtf8(text).c_str());
    std::fflush(stderr);
}

void PrintPanelText(int controlId, std::u16string_view text) {
    const char* field = controlId == IDC_HOST_NAME ? "host" : controlId == IDC_ADDRESS ? "address" : "count";
    std::printf("%s: %s\n", field, Utf16ToUtf8(PanelTextAsShown(text)).c_str());
    std::fflush(stdout);
}

// A console has no clipboard to open.
bool NoClipboard(const std::string&) { return false; }

void QuitLoop() { consoleLoop->Quit(); }

void OnSignal(void* context) {
    signalfd_siginfo info;
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    static_cast<EventLoop*>(context)->Post(IDM_EXIT);
}

bool OpenConsole(EventLoop& loop) {
    consoleLoop = &loop;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) return false;
    loop.WatchDescriptor(signalFd, &OnSignal, &loop);
    return true;
}

// The console has no panel window; any non-null handle lets the Application show its fields.
PanelHandle ConsolePanel() { return reinterpret_cast<PanelHandle>(&consoleLoop); }

void RunConsole(EventLoop& loop) { loop.Run(); }

const FrontEndTable kConsoleTable = {&ShowAlertOnConsole, &PrintPanelText, &NoClipboard, &QuitLoop};

}  // namespace

const LinuxFrontEnd kConsoleFrontEnd = {&kConsoleTable, &OpenConsole, &ConsolePanel, &RunConsole};
