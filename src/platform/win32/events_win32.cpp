#include <winsock2.h>

#include "platform/win32/window_messages.h"

bool WatchSocket(WindowHandle window, SocketHandle socket) {
    return ::WSAAsyncSelect(static_cast<SOCKET>(socket), ToHwnd(window), WM_SOCKET_EVENT,
                            FD_READ | FD_WRITE | FD_CLOSE) == 0;
}

void UnwatchSocket(WindowHandle window, SocketHandle socket) {
    ::WSAAsyncSelect(static_cast<SOCKET>(socket), ToHwnd(window), 0, 0);
}

// WM_TIMER carries the command as the timer's id; the window procedure hands it on as a command.
void StartCommandTimer(WindowHandle window, int command, int intervalMs) {
    ::SetTimer(ToHwnd(window), static_cast<UINT_PTR>(command), static_cast<UINT>(intervalMs), nullptr);
}

// Winsock posts FD_READ again by itself after every recv that leaves data behind.
void RequestReadNotification(WindowHandle, SocketHandle) {}

// Winsock posts FD_WRITE by itself once a send that failed with WSAEWOULDBLOCK can go on.
void RequestWriteNotification(WindowHandle, SocketHandle) {}

void PostCommand(WindowHandle window, int command) {
    ::PostMessageW(ToHwnd(window), WM_COMMAND, static_cast<WPARAM>(command), 0);
}

// Notifications already posted for a socket still arrive after WSAAsyncSelect cancels them; the pause lets
// the socket settle before it is shut down and closed.
void PauseForSocketClose() {
    ::Sleep(10);
}
