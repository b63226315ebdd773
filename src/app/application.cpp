#include "app/application.h"

#include "config/unknown_settings.h"
#include "platform/profile.h"

Application::Application(WindowHandle mainWindow, const HandedOver* predecessor)
    : mainWindow(mainWindow), predecessor(predecessor) {
    if (!CheckVersion())
        return;
    settingsPath = SettingsPathForExecutable();
    EnsureString(u"Connect", u"Address", u"");
    EnsureInt(u"Connect", u"Port", DEFAULT_PORT);
    EnsureString(u"Connect", u"IsShowIP", u"False");
    SettingsReport unknown;
    NameUnknownSettings(*settingsPath, unknown);
    ShowSettingProblems(unknown);
    server = std::make_unique<SocketServer>(mainWindow);
    SettingsReport report;
    bool logging = CheckedSettings(*settingsPath, report).Truth(u"General", u"Logging");
    ShowSettingProblems(report);
    // A log handed over goes on, taken over with the clients, without a new Start line.
    bool logHandedOver = predecessor != nullptr && predecessor->record.logDescriptor >= 0;
    if (logging && !logHandedOver)
        StartActivityLog();
}

Application::~Application() {
    portMapper.reset();
    StopActivityLog();
    // The server closes every socket before any Player goes; Players leave without log lines or unlinking.
    server.reset();
    players.Clear();
    waitingPool.clear();
    attachableRunning.clear();
}

Player* Application::FindPlayer(SocketHandle socket) const {
    return players.Find(socket);
}
