#include <windows.h>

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

// The executable's path with its last three characters replaced: relay.exe gives relay.ini.
std::u16string SettingsPathForExecutable() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::u16string settings = FromWide(path);
    if (settings.size() >= 3)
        settings.replace(settings.size() - 3, 3, u"ini");
    return settings;
}
