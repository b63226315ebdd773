#include "app/application.h"
#include "config/checked_settings.h"
#include "token/address_token.h"

std::u16string Application::MakeAddressToken(std::uint32_t ipv4, std::uint16_t port) {
    std::uint8_t key[16];
    // The key may be set in the settings file; without a well-formed one the built-in key serves, and a
    // malformed one is said.
    SettingsReport report;
    CheckedSettings settings(*settingsPath, report);
    if (!settings.TokenKey(key))
        AssembleBuiltInTokenKey(key);
    ShowSettingProblems(report);
    std::u16string token;
    if (!MakeTokenText(ipv4, port, key, token)) {
        ShowAlert(u"QZ4ハッシュの生成に失敗しました。");
        return copyBuffer;
    }
    copyBuffer = token;
    return DoubleAmpersands(token);
}
