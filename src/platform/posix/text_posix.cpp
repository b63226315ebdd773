// Linux has no ANSI code page: its narrow text is UTF-8.

#include "platform/text.h"

std::string ToNarrow(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

std::u16string FromNarrow(std::string_view text) {
    return Utf8ToUtf16(text);
}

// UTF-8 has every character: nothing to stand in for.
std::string ToNarrowWithoutLookAlikes(std::u16string_view text) {
    return Utf16ToUtf8(text);
}
