#pragma once
// Text conversions between the core's UTF-16 and the byte encodings of the wire and the platform.

#include <string>
#include <string_view>

// Decodes UTF-8; every malformed or truncated sequence, surrogate or overlong form becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view bytes);

// Encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// The platform's narrow text (the ANSI code page on Windows, UTF-8 on Linux): used for the log, the
// clipboard and host names. Characters the narrow set lacks become its default character.
std::string ToNarrow(std::u16string_view text);
std::u16string FromNarrow(std::string_view text);

// The narrow text of the activity log: a character the narrow set lacks always becomes its default
// character, one for each character, and never a look-alike (the Windows best-fit mapping writes a
// player named "ＡＤＭＩＮ" as "ADMIN").
std::string ToNarrowWithoutLookAlikes(std::u16string_view text);
