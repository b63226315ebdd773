#pragma once
// The ini store. A missing key reads as empty; a read is cut to the buffer (bufferChars minus one);
// a write creates the file, section or key as needed, replaces an existing value and keeps the rest, and
// fails without a change when the file or its directory may not be written;
// section and key names match without regard to case.

#include <cstddef>
#include <string>

// The program's text buffers (a settings value, the host name, the address text) hold this many characters,
// the terminator included: longer text is cut to fit, as the original's fixed buffers cut it.
constexpr std::size_t kTextBufferChars = 260;

std::u16string ProfileReadString(const std::u16string& path, std::u16string_view section,
                                 std::u16string_view key, std::size_t bufferChars);

bool ProfileWriteString(const std::u16string& path, std::u16string_view section, std::u16string_view key,
                        std::u16string_view value);

// The settings file that belongs to the running executable (on Linux the one the command line named, if
// any).
std::u16string SettingsPathForExecutable();
