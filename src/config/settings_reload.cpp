// What a running server re-reads when asked (SIGHUP on Linux): the limits, the logging switch and the token
// key. Pairs already relaying go on untouched; where to listen and what to advertise are fixed until a
// restart.

#include "app/application.h"
#include "config/checked_settings.h"
#include "platform/front_end.h"
#include "platform/profile.h"

void Application::ReloadSettings() {
    if (server == nullptr)
        return;
    SettingsReport report;
    CheckedSettings settings(*settingsPath, report);
    bool logging = settings.Truth(u"General", u"Logging");
    showPlainAddress = settings.Truth(u"Connect", u"IsShowIP");
    std::uint8_t tokenKey[16];
    settings.TokenKey(tokenKey);
    ShowSettingProblems(report);
    if (logFile != nullptr && !logging)
        StopActivityLog();
    else if (logFile != nullptr)
        ReopenActivityLog();
    else if (logging)
        StartActivityLog();

    if (listenedWith.has_value()) {
        ReadClientLimits();
        // The token key and IsShowIP change what is shown and copied from now on; players already given
        // the old text reach the same address.
        Advertised shown = advertised;
        ShowAdvertisedAddress(shown.text, shown.ipv4, shown.port);
        // Read as listening read them, so that only an edit counts as a change.
        if (settings.Text(u"Connect", u"Port") != listenedWith->port)
            ShowStatusNote(u"Port の変更は再起動すると反映されます。");
        if (settings.Text(u"Connect", u"Address") != listenedWith->address)
            ShowStatusNote(u"Address の変更は再起動すると反映されます。");
    }
    ShowStatusNote(u"設定を読み直しました。");
}
