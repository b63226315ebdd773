#include <cstring>

#include "app/application.h"
#include "platform/front_end.h"
#include "platform/text.h"

void Application::WriteLog(std::u16string_view line) {
    if (logFile == nullptr)
        return;
    server->Lock();
    std::string bytes = ToNarrowWithoutLookAlikes(line);
    AppendToLogFile(logFile, bytes.c_str(), std::strlen(bytes.c_str()));
    server->Unlock();
}

namespace {

// A log that cannot be opened is said, with its path and the reason, where the platform tells them.
LogFileHandle OpenActivityLogFile() {
    std::u16string failure;
    LogFileHandle file = OpenLogFile(u"log.txt", failure);
    if (file == nullptr && !failure.empty())
        ShowStatusNote(failure);
    return file;
}

}  // namespace

void Application::StartActivityLog() {
    logFile = OpenActivityLogFile();
    WriteLog(u"Start Logging\r\n");
}

void Application::StopActivityLog() {
    if (logFile == nullptr)
        return;
    WriteLog(u"Stop Logging\r\n");
    CloseLogFile(logFile);
    logFile = nullptr;
}

// A rotation tool moves the file away and then asks for this: the lines written until now went to the moved
// file, the next go to a new file of the old name. The old one is closed first, since the advisory lock on
// a file that was not moved would keep the new descriptor from writing it. With logging off there is no log
// to follow, and none is made.
void Application::ReopenActivityLog() {
    if (logFile == nullptr)
        return;
    server->Lock();
    CloseLogFile(logFile);
    logFile = OpenActivityLogFile();
    server->Unlock();
}
