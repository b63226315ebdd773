#include <windows.h>

#include "platform/text.h"
#include "platform/win32/wide_text.h"

namespace {

std::string ToCodePage(const std::wstring& wide, DWORD flags) {
    if (wide.empty())
        return {};
    int length = ::WideCharToMultiByte(CP_ACP, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                       nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_ACP, flags, wide.data(), static_cast<int>(wide.size()), narrow.data(), length,
                          nullptr, nullptr);
    return narrow;
}

bool IsHighSurrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string ToNarrow(std::u16string_view text) {
    return ToCodePage(Wide(text), 0);
}

std::string ToNarrowWithoutLookAlikes(std::u16string_view text) {
    // A UTF-8 code page lacks nothing, and refuses the flag.
    if (::GetACP() == CP_UTF8)
        return ToNarrow(text);
    // No ANSI code page has the characters beyond the basic plane, and the conversion gives one default
    // character for each half of their pair: one character the code page cannot have stands in for both,
    // so that each character becomes one default character.
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            wide.push_back(0xFFFD);
            ++i;
        } else {
            wide.push_back(text[i]);
        }
    }
    return ToCodePage(wide, WC_NO_BEST_FIT_CHARS);
}

std::u16string FromNarrow(std::string_view text) {
    if (text.empty())
        return {};
    int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return std::u16string(wide.begin(), wide.end());
}
