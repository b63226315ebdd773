// What a running server re-reads when asked (SIGHUP on Linux): the limits, the logging switch and the token
// key. Pairs already relaying go on untouched; where to listen, what to advertise and the metrics address
// are fixed until a restart.

#include "app/application.h"
#include "config/checked_settings.h"
#include "config/every_setting.h"
#include "config/unknown_settings.h"
#include "platform/front_end.h"
#include "platform/profile.h"
#include "token/address_token.h"

bool Application::ReloadSettings() {
    if (server == nullptr)
        return false;
    // All or nothing: a file caught half edited, or a typo, would otherwise put defaults in force (the
    // built-in token key among them, which changes every token handed out), and a reload is asked for
    // while the server runs on settings that work.
    SettingsReport check;
    CheckedSettings everything(*settingsPath, check);
    ReadEverySetting(everything);
    NameUnknownSettings(*settingsPath, check);
    if (!ShowSettingProblems(check)) {
        ShowStatusNote(
            u"the settings were not reloaded: those in force stay until the problems above are fixed");
        return false;
    }

    SettingsReport report;
    CheckedSettings settings(*settingsPath, report);
    bool logging = settings.Truth(u"General", u"Logging");
    showPlainAddress = settings.Truth(u"Connect", u"IsShowIP");
    if (!settings.TokenKey(tokenKey.data()))
        AssembleBuiltInTokenKey(tokenKey.data());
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
        if (settings.Text(u"General", u"Metrics") != listenedWith->metrics)
            ShowStatusNote(u"Metrics の変更は再起動すると反映されます。");
    }
    ShowStatusNote(u"設定を読み直しました。", NoteLevel::kInfo);
    return true;
}
