#include "ui/settings_check.h"

#include <sys/stat.h>

#include <cstdio>

#include "config/every_setting.h"
#include "config/unknown_settings.h"
#include "platform/posix/file_locations.h"
#include "platform/posix/journal_stream.h"
#include "platform/profile.h"
#include "platform/socket.h"
#include "platform/text.h"

namespace {

void Problem(const std::string& text) {
    std::fprintf(stderr, "%skestrelmoor: %s\n", JournalPrefix(JournalPriority::kWarning).c_str(),
                 text.c_str());
}

bool Exists(const std::string& path) {
    struct stat found;
    return ::stat(path.c_str(), &found) == 0;
}

// The address players would be given, resolved as listening would resolve it.
bool CheckAddress(const std::u16string& address) {
    std::uint32_t ipv4 = 0;
    if (address.empty()) {
        std::string hostName;
        std::u16string note;
        if (!GetLocalHostAddress(hostName, ipv4, note)) {
            Problem("this machine's name \"" + hostName + "\" does not resolve");
            return false;
        }
        if (!note.empty())
            std::printf("note: %s\n", Utf16ToUtf8(note).c_str());
        return true;
    }
    if (!ResolveHostIpv4(ToNarrow(address), ipv4)) {
        Problem("Connect/Address: \"" + Utf16ToUtf8(address) + "\" does not resolve");
        return false;
    }
    return true;
}

}  // namespace

int CheckSettings(const CommandLine& commandLine) {
    if (!commandLine.settingsFile.empty())
        UseSettingsFile(commandLine.settingsFile);
    if (!commandLine.logDirectory.empty())
        UseLogDirectory(commandLine.logDirectory);
    std::u16string path = SettingsPathForExecutable();
    std::string narrowPath = ToNarrow(path);
    std::string problem;
    if (!SettingsDirectoryMadeAtStart() && !CheckSettingsFile(narrowPath, problem)) {
        Problem(problem);
        return 1;
    }
    std::printf("settings file: %s%s\n", narrowPath.c_str(),
                Exists(narrowPath) ? "" : " (missing: it is created with the defaults at start)");

    SettingsReport report;
    CheckedSettings settings(path, report);
    ReadEverySetting(settings);
    NameUnknownSettings(path, report);
    for (const std::u16string& line : report.inForce)
        std::printf("%s\n", Utf16ToUtf8(line).c_str());
    std::fflush(stdout);
    for (const std::u16string& line : report.problems)
        Problem(narrowPath + ": " + Utf16ToUtf8(line));
    std::size_t problems = report.problems.size();

    if (!CheckAddress(CheckedSettings(path, report).Text(u"Connect", u"Address")))
        ++problems;
    if (CheckedSettings(path, report).Truth(u"General", u"Logging") && !CheckLogDirectory(problem)) {
        Problem(problem);
        ++problems;
    }
    if (problems == 0)
        std::printf("no problem found\n");
    else
        std::printf("%zu problem(s) found\n", problems);
    return problems == 0 ? 0 : 1;
}
