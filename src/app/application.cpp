#include "app/application.h"

#include "platform/front_end.h"
#include "platform/profile.h"

Application::Application(WindowHandle mainWindow) : mainWindow(mainWindow) {
    if (!CheckVersion())
        return;
    settingsPath = SettingsPathForExecutable();
    EnsureString(u"Connect", u"Address", u"");
    EnsureInt(u"Connect", u"Port", DEFAULT_PORT);
    EnsureString(u"Connect", u"IsShowIP", u"False");
    server = std::make_unique<SocketServer>(mainWindow);
    SettingsReport report;
    bool logging = CheckedSettings(*settingsPath, report).Truth(u"General", u"Logging");
    ShowSettingProblems(report);
    if (logging) {
        std::u16string failure;
        logFile = OpenLogFile(u"log.txt", failure);
        if (logFile == nullptr && !failure.empty())
            ShowStatusNote(failure);
        WriteLog(u"Start Logging\r\n");
    }
}

Application::~Application() {
    portMapper.reset();
    if (logFile != nullptr) {
        WriteLog(u"Stop Logging\r\n");
        CloseLogFile(logFile);
        logFile = nullptr;
    }
    // The server closes every socket before any Player goes; Players leave without log lines or unlinking.
    server.reset();
    players.Clear();
    waitingPool.clear();
    attachableRunning.clear();
}

Player* Application::FindPlayer(SocketHandle socket) const {
    return players.Find(socket);
}
