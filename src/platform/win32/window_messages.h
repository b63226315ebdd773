#pragma once
// The main window's own messages and the conversions between the core's handles and Win32's.

#include <windows.h>

#include <cstdint>

#include "platform/events.h"
#include "platform/front_end.h"

// Winsock's notification: the socket in wParam, the kind in the low word of lParam. It carries no identity
// beyond the socket's value, which a new client may get as soon as the old socket is closed.
constexpr UINT WM_SOCKET_EVENT = WM_APP + 1503;

// Posted by WatchSocket ahead of the socket's first notification: the socket in wParam, the serial of this
// registration in lParam. A thread's posted messages arrive in the order they were posted, and a socket's
// value is handed out again only after it was closed, so every notification a closed socket left in the queue
// comes before the marker of the next socket with that value. The window procedure marks the registration
// live when its marker arrives, UnwatchSocket ends it, and a notification for a socket that is not live is
// stale.
constexpr UINT WM_SOCKET_LIVE = WM_APP + 1504;

// The window procedure's half of that check.
void MarkSocketLive(SocketHandle socket, std::uint32_t serial);
bool IsSocketLive(SocketHandle socket);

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
