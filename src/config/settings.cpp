#include "app/application.h"
#include "platform/front_end.h"
#include "platform/profile.h"

namespace {

constexpr std::size_t kProbeChars = 6;

}  // namespace

std::u16string Application::ReadString(std::u16string_view section, std::u16string_view key,
                                       std::size_t bufferChars) {
    return ProfileReadString(*settingsPath, section, key, bufferChars);
}

void Application::WriteString(std::u16string_view section, std::u16string_view key,
                              std::u16string_view value) {
    ProfileWriteString(*settingsPath, section, key, value);
}

// The probe only tells an empty value from a non-empty one; any non-empty value, however long, stays.
void Application::EnsureString(std::u16string_view section, std::u16string_view key,
                               std::u16string_view defaultText) {
    if (ReadString(section, key, kProbeChars).empty())
        WriteString(section, key, defaultText);
}

void Application::EnsureInt(std::u16string_view section, std::u16string_view key, int defaultNumber) {
    if (ReadString(section, key, kProbeChars).empty())
        WriteInt(section, key, defaultNumber);
}

void Application::WriteInt(std::u16string_view section, std::u16string_view key, int number) {
    std::string digits = std::to_string(number);
    WriteString(section, key, std::u16string(digits.begin(), digits.end()));
}

// Named as the user knows the file: a service reads a copy of the file its administrator edits.
bool Application::ShowSettingProblems(const SettingsReport& report) {
    for (const std::u16string& problem : report.problems)
        ShowStatusNote(SettingsPathAsShown() + u": " + problem);
    return report.problems.empty();
}
