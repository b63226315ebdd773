// The headless front end: each panel field set is one line on standard output, alerts go to standard
// error and do not block, SIGINT or SIGTERM ends the program exactly as the Exit command does, and SIGHUP
// re-reads the settings. Under a service manager the player count is its status line instead (see
// ui/service_state.h), and problems carry their priority into the journal.

#include <cstdio>

#include "app/command_ids.h"
#include "platform/posix/journal_stream.h"
#include "platform/posix/service_notify.h"
#include "platform/text.h"
#include "ui/linux_front_end.h"
#include "ui/panel_text.h"
#include "ui/process_signals.h"

namespace {

EventLoop* consoleLoop = nullptr;

void ShowAlertOnConsole(std::u16string_view text, std::u16string_view title) {
    std::fprintf(stderr, "%s%s: %s\n", JournalPrefix(JournalPriority::kWarning).c_str(),
                 Utf16ToUtf8(title).c_str(), Utf16ToUtf8(text).c_str());
    std::fflush(stderr);
}

void PrintStatusNote(std::u16string_view text, NoteLevel level) {
    JournalPriority priority = level == NoteLevel::kError     ? JournalPriority::kError
                               : level == NoteLevel::kWarning ? JournalPriority::kWarning
                                                              : JournalPriority::kInfo;
    std::fprintf(stderr, "%s%s\n", JournalPrefix(priority).c_str(), Utf16ToUtf8(text).c_str());
    std::fflush(stderr);
}

void PrintPanelText(int controlId, std::u16string_view text) {
    // A journal line per player arriving or leaving would push everything else out of sight; the
    // service manager's status line shows the count instead.
    if (controlId == IDC_CONNECTION_COUNT && ServiceManagerListens())
        return;
    const char* field = controlId == IDC_HOST_NAME ? "host" : controlId == IDC_ADDRESS ? "address" : "count";
    std::printf("%s: %s\n", field, Utf16ToUtf8(PanelTextAsShown(text)).c_str());
    std::fflush(stdout);
}

// A console has no clipboard to open.
bool NoClipboard(const std::string&) {
    return false;
}

void QuitLoop() {
    consoleLoop->Quit();
}

bool OpenConsole(EventLoop& loop) {
    consoleLoop = &loop;
    return WatchProcessSignals(loop);
}

// The console has no panel window; any non-null handle lets the Application show its fields.
PanelHandle ConsolePanel() {
    return reinterpret_cast<PanelHandle>(&consoleLoop);
}

void RunConsole(EventLoop& loop) {
    loop.Run();
}

const FrontEndTable kConsoleTable = {&ShowAlertOnConsole, &PrintPanelText, &NoClipboard, &QuitLoop,
                                     &PrintStatusNote};

}  // namespace

const LinuxFrontEnd kConsoleFrontEnd = {&kConsoleTable, &OpenConsole, &ConsolePanel, &RunConsole};
