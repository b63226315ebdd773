// An ini store with the semantics of the Windows profile functions that the program relies on. Files are
// UTF-8; lines that are neither sections nor keys, comments included, are kept untouched on every write.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/posix/file_locations.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

struct IniFile {
    std::string mark;                // a UTF-8 byte-order mark the file began with, kept on writing
    std::vector<std::string> lines;  // without their line ends
    std::string lineEnd = "\n";
    bool endsWithLineEnd = true;
};

std::string Trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The section name of a "[name]" line, or false for any other line.
bool SectionName(const std::string& line, std::string& name) {
    std::string trimmed = Trim(line);
    std::size_t close = trimmed.find(']');
    if (trimmed.empty() || trimmed[0] != '[' || close == std::string::npos)
        return false;
    name = Trim(trimmed.substr(1, close - 1));
    return true;
}

bool KeyLine(const std::string& line, std::string& key, std::string& value) {
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '[')
        return false;
    std::size_t equals = trimmed.find('=');
    if (equals == std::string::npos)
        return false;
    key = Trim(trimmed.substr(0, equals));
    value = Trim(trimmed.substr(equals + 1));
    return true;
}

IniFile Load(const std::u16string& path) {
    IniFile file;
    std::ifstream in(ToNarrow(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    if (text.rfind(kUtf8Mark, 0) == 0) {
        file.mark = kUtf8Mark;
        text.erase(0, file.mark.size());
    }
    if (text.empty())
        return file;
    file.endsWithLineEnd = text.back() == '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            file.lineEnd = "\r\n";
        }
        file.lines.push_back(line);
        start = end + 1;
    }
    return file;
}

bool Save(const std::u16string& path, const IniFile& file) {
    std::string target = ToNarrow(path);
    // The file is replaced by renaming, which a directory the program may write allows even when the file
    // itself is read-only. A write to a file the user made read-only must fail, as it does on Windows,
    // and the replacement keeps the old file's permissions: a settings file kept private stays private.
    struct stat old;
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return false;
    std::string temporary = target + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        if (exists)
            ::chmod(temporary.c_str(), old.st_mode & 07777);
        out << file.mark;
        for (std::size_t i = 0; i < file.lines.size(); ++i) {
            out << file.lines[i];
            if (i + 1 < file.lines.size() || file.endsWithLineEnd)
                out << file.lineEnd;
        }
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    // Renaming over the old file means a crash mid-write never leaves half a settings file behind.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Index of the section's header line, or -1.
long FindSection(const IniFile& file, const std::string& section) {
    std::string name;
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        if (SectionName(file.lines[i], name) && SameName(name, section))
            return static_cast<long>(i);
    }
    return -1;
}

}  // namespace

std::vector<ProfileSection> ProfileListSections(const std::u16string& path) {
    std::vector<ProfileSection> sections;
    std::string name, key, value;
    for (const std::string& line : Load(path).lines) {
        if (SectionName(line, name))
            sections.push_back({Utf8ToUtf16(name), {}});
        else if (KeyLine(line, key, value) && !sections.empty())
            sections.back().keys.push_back(Utf8ToUtf16(key));
    }
    return sections;
}

std::u16string ProfileReadString(const std::u16string& path, std::u16string_view section,
                                 std::u16string_view key, std::size_t bufferChars) {
    IniFile file = Load(path);
    long header = FindSection(file, Utf16ToUtf8(section));
    if (header < 0 || bufferChars == 0)
        return {};
    std::string wanted = Utf16ToUtf8(key), name, lineKey, value;
    for (std::size_t i = header + 1; i < file.lines.size() && !SectionName(file.lines[i], name); ++i) {
        if (!KeyLine(file.lines[i], lineKey, value) || !SameName(lineKey, wanted))
            continue;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::u16string text = Utf8ToUtf16(value);
        if (text.size() > bufferChars - 1)
            text.resize(bufferChars - 1);
        return text;
    }
    return {};
}

bool ProfileWriteString(const std::u16string& path, std::u16string_view section, std::u16string_view key,
                        std::u16string_view value) {
    IniFile file = Load(path);
    std::string sectionName = Utf16ToUtf8(section), keyName = Utf16ToUtf8(key);
    std::string line = keyName + "=" + Utf16ToUtf8(value);
    long header = FindSection(file, sectionName);
    if (header < 0) {
        file.lines.push_back("[" + sectionName + "]");
        file.lines.push_back(line);
        file.endsWithLineEnd = true;
        return Save(path, file);
    }
    std::string name, lineKey, lineValue;
    std::size_t insertAt = header + 1;
    for (std::size_t i = header + 1; i < file.lines.size() && !SectionName(file.lines[i], name); ++i) {
        if (KeyLine(file.lines[i], lineKey, lineValue) && SameName(lineKey, keyName)) {
            file.lines[i] = line;
            return Save(path, file);
        }
        if (!Trim(file.lines[i]).empty())
            insertAt = i + 1;
    }
    file.lines.insert(file.lines.begin() + static_cast<long>(insertAt), line);
    if (insertAt == file.lines.size() - 1)
        file.endsWithLineEnd = true;
    return Save(path, file);
}

namespace {

std::string chosenSettingsFile;

// An installed program lives in a system directory that is no place for a user's settings (and root
// would write them there): it keeps them in the user's configuration directory, as desktop programs do.
// The build compiles in where it installs the program; a program anywhere else, a build tree above all,
// keeps its file next to itself.
bool IsInstalledProgram(const std::string& executable) {
    std::string installedDirectory = KESTRELMOOR_INSTALLED_BINDIR;
    return executable.size() > installedDirectory.size() &&
           executable.compare(0, installedDirectory.size(), installedDirectory) == 0 &&
           executable.find('/', installedDirectory.size() + 1) == std::string::npos &&
           executable[installedDirectory.size()] == '/';
}

// $HOME, or the account's home when the variable is unset (a program started by a service manager).
std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"))
        return home;
    const passwd* account = ::getpwuid(::getuid());
    return account != nullptr ? account->pw_dir : "";
}

// $XDG_CONFIG_HOME/kestrelmoor/kestrelmoor.ini, with ~/.config when the variable is unset or not an
// absolute path, as the XDG base directory rules say. The directories are made, private to the user, so
// that the first start can write the defaults: a configuration directory the variable names is made as
// ~/.config is.
std::string UserSettingsFile(bool makeDirectory) {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::string directory =
        configHome != nullptr && configHome[0] == '/' ? std::string(configHome) : HomeDirectory() + "/.config";
    if (makeDirectory)
        ::mkdir(directory.c_str(), 0700);
    directory += "/kestrelmoor";
    if (makeDirectory)
        ::mkdir(directory.c_str(), 0700);
    return directory + "/kestrelmoor.ini";
}

// The executable's path, or empty when it cannot be told.
std::string ExecutablePath() {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

void UseSettingsFile(const std::string& path) {
    chosenSettingsFile = path;
}

void MakeSettingsDirectory() {
    if (chosenSettingsFile.empty() && IsInstalledProgram(ExecutablePath()))
        UserSettingsFile(true);
}

bool SettingsDirectoryMadeAtStart() {
    if (!chosenSettingsFile.empty() || !IsInstalledProgram(ExecutablePath()))
        return false;
    std::string file = UserSettingsFile(false);
    struct stat directory;
    return ::stat(file.substr(0, file.rfind('/')).c_str(), &directory) != 0 && errno == ENOENT;
}

std::u16string SettingsPathForExecutable() {
    if (!chosenSettingsFile.empty())
        return FromNarrow(chosenSettingsFile);
    std::string path = ExecutablePath();
    if (path.empty())
        return u"kestrelmoor.ini";
    if (IsInstalledProgram(path))
        return FromNarrow(UserSettingsFile(false));
    // As on Windows a name like relay.exe gives relay.ini; a Linux name without such an ending gets
    // ".ini" added instead of losing its last three letters.
    std::size_t slash = path.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() - nameStart >= 5 && path[path.size() - 4] == '.') {
        path.replace(path.size() - 3, 3, "ini");
    } else {
        path += ".ini";
    }
    return FromNarrow(path);
}

std::u16string SettingsPathAsShown() {
    const char* source = std::getenv("KESTRELMOOR_SETTINGS_SOURCE");
    return source != nullptr && source[0] != '\0' ? FromNarrow(source) : SettingsPathForExecutable();
}

bool CheckSettingsFile(const std::string& path, std::string& problem) {
    std::string name = "settings file " + path + ": ";
    struct stat file;
    if (::stat(path.c_str(), &file) == 0) {
        if (S_ISDIR(file.st_mode)) {
            problem = name + "is a directory, not a file";
            return false;
        }
        if (!S_ISREG(file.st_mode)) {
            problem = name + "is not a regular file";
            return false;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            problem = name + "cannot be read: " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        return true;
    }
    if (errno != ENOENT) {
        problem = name + std::strerror(errno);
        return false;
    }
    std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat parent;
    if (::stat(directory.c_str(), &parent) != 0) {
        problem = name + "does not exist and cannot be created: " + directory + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(parent.st_mode)) {
        problem = name + "does not exist and cannot be created: " + directory + " is not a directory";
        return false;
    }
    if (::access(directory.c_str(), W_OK) != 0) {
        problem = name + "does not exist and cannot be created in " + directory + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
