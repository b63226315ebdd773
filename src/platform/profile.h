#pragma once
// The ini store. A missing key reads as empty; a read is cut to the buffer (bufferChars minus one);
// a write creates the file, section or key as needed, replaces an existing value and keeps the rest, and
// fails without a change when the file or its directory may not be written;
// section and key names match without regard to case.

#include <cstddef>
#include <string>
#include <vector>

// The program's text buffers (a settings value, the host name, the address text) hold this many characters,
// the terminator included: longer text is cut to fit, as the original's fixed buffers cut it.
constexpr std::size_t kTextBufferChars = 260;

std::u16string ProfileReadString(const std::u16string& path, std::u16string_view section,
                                 std::u16string_view key, std::size_t bufferChars);

bool ProfileWriteString(const std::u16string& path, std::u16string_view section, std::u16string_view key,
                        std::u16string_view value);

// The sections of the file in its order, each with the keys written in it; lines before the first section
// are in none, as no reading finds them. Empty for a missing or unreadable file.
struct ProfileSection {
    std::u16string name;
    std::vector<std::u16string> keys;
};
std::vector<ProfileSection> ProfileListSections(const std::u16string& path);

// The settings file that belongs to the running executable (on Linux the one the command line named, if
// any).
std::u16string SettingsPathForExecutable();

// The settings file as messages name it: the file the user edits. That is the file read, unless the
// program reads a copy of it (a service whose privileged step copies the administrator's file where the
// service may read it; on Linux $KESTRELMOOR_SETTINGS_SOURCE names the original then).
std::u16string SettingsPathAsShown();
