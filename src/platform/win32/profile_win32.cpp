#include <windows.h>

#include <cwchar>
#include <vector>

#include "platform/profile.h"
#include "platform/win32/wide_text.h"

std::u16string ProfileReadString(const std::u16string& path, std::u16string_view section,
                                 std::u16string_view key, std::size_t bufferChars) {
    std::vector<wchar_t> buffer(bufferChars + 1, L'\0');
    ::GetPrivateProfileStringW(Wide(section).c_str(), Wide(key).c_str(), L"", buffer.data(),
                               static_cast<DWORD>(bufferChars), Wide(path).c_str());
    return FromWide(buffer.data());
}

bool ProfileWriteString(const std::u16string& path, std::u16string_view section, std::u16string_view key,
                        std::u16string_view value) {
    return ::WritePrivateProfileStringW(Wide(section).c_str(), Wide(key).c_str(), Wide(value).c_str(),
                                        Wide(path).c_str()) != 0;
}

std::vector<ProfileSection> ProfileListSections(const std::u16string& path) {
    // Both calls give names separated by zeros and ended by a second zero; 32767 characters is the most
    // either returns.
    std::vector<wchar_t> names(32767, L'\0');
    ::GetPrivateProfileSectionNamesW(names.data(), static_cast<DWORD>(names.size()), Wide(path).c_str());
    std::vector<ProfileSection> sections;
    for (const wchar_t* name = names.data(); *name != L'\0'; name += std::wcslen(name) + 1) {
        ProfileSection section{FromWide(name), {}};
        std::vector<wchar_t> lines(32767, L'\0');
        ::GetPrivateProfileSectionW(name, lines.data(), static_cast<DWORD>(lines.size()), Wide(path).c_str());
        for (const wchar_t* line = lines.data(); *line != L'\0'; line += std::wcslen(line) + 1) {
            std::wstring entry(line);
            std::size_t equals = entry.find(L'=');
            if (equals != std::wstring::npos && entry[0] != L';')
                section.keys.push_back(FromWide(entry.substr(0, equals).c_str()));
        }
        sections.push_back(section);
    }
    return sections;
}

std::u16string SettingsPathAsShown() {
    return SettingsPathForExecutable();
}

// The executable's path with its last three characters replaced: relay.exe gives relay.ini.
std::u16string SettingsPathForExecutable() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::u16string settings = FromWide(path);
    if (settings.size() >= 3)
        settings.replace(settings.size() - 3, 3, u"ini");
    return settings;
}
