#pragma once
// The main window's own message and the conversions between the core's handles and Win32's.

#include <windows.h>

#include "platform/events.h"
#include "platform/front_end.h"

constexpr UINT WM_SOCKET_EVENT = WM_APP + 1503;

inline HWND ToHwnd(WindowHandle window) {
    return reinterpret_cast<HWND>(window);
}
inline HWND ToHwnd(PanelHandle panel) {
    return reinterpret_cast<HWND>(panel);
}
inline WindowHandle ToWindowHandle(HWND window) {
    return reinterpret_cast<WindowHandle>(window);
}
inline PanelHandle ToPanelHandle(HWND panel) {
    return reinterpret_cast<PanelHandle>(panel);
}
