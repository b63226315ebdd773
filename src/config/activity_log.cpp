#include <cstring>

#include "app/application.h"
#include "platform/text.h"

void Application::WriteLog(std::u16string_view line) {
    if (logFile == nullptr)
        return;
    server->Lock();
    std::string bytes = ToNarrowWithoutLookAlikes(line);
    AppendToLogFile(logFile, bytes.c_str(), std::strlen(bytes.c_str()));
    server->Unlock();
}
