#include <windows.h>

#include <cstring>

#include "platform/front_end.h"
#include "platform/win32/wide_text.h"
#include "platform/win32/window_messages.h"

// MessageBoxW runs its own loop: socket notifications and posted commands are dispatched while it is open,
// so the handler that shows an alert may be entered again before the box closes.
void ShowAlert(std::u16string_view text, std::u16string_view title) {
    std::wstring wideText = Wide(text);
    ::MessageBoxW(nullptr, wideText.c_str(), Wide(title).c_str(), MB_OK);
    ::OutputDebugStringW(wideText.c_str());
}

// Named, because the debugger output is shared by every program on the machine.
void ShowStatusNote(std::u16string_view text, NoteLevel) {
    ::OutputDebugStringW((L"Kestrelmoor: " + Wide(text) + L"\n").c_str());
}

void SetPanelText(PanelHandle panel, int controlId, std::u16string_view text) {
    if (panel != nullptr)
        ::SetDlgItemTextW(ToHwnd(panel), controlId, Wide(text).c_str());
}

bool PlaceTextOnClipboard(WindowHandle owner, const std::string& narrowText) {
    constexpr std::size_t kBlockBytes = 128;
    if (!::OpenClipboard(ToHwnd(owner)))
        return false;
    ::EmptyClipboard();
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, kBlockBytes);
    if (block != nullptr) {
        char* bytes = static_cast<char*>(::GlobalLock(block));
        std::memcpy(bytes, narrowText.data(), std::min(narrowText.size(), kBlockBytes - 1));
        ::GlobalUnlock(block);
        ::SetClipboardData(CF_TEXT, block);
    }
    ::CloseClipboard();
    return true;
}

void DestroyMainWindow(WindowHandle window) {
    ::DestroyWindow(ToHwnd(window));
}
