#pragma once
// wchar_t is UTF-16 on Windows: the core's text passes to the W functions unchanged.

#include <string>
#include <string_view>

inline std::wstring Wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

inline std::u16string FromWide(const wchar_t* text) {
    std::wstring_view view(text);
    return std::u16string(view.begin(), view.end());
}
