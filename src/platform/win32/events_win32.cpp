#include <winsock2.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win32/window_messages.h"

namespace {

// The watched sockets by value: the serial of the current registration, and whether its marker has come
// through the queue. The accept thread registers; the GUI thread marks live and unwatches.
struct Registration {
    std::uint32_t serial;
    bool live;
};

std::mutex registrationLock;
std::unordered_map<SocketHandle, Registration> registrations;
std::uint32_t nextSerial = 0;

}  // namespace

bool WatchSocket(WindowHandle window, SocketHandle socket) {
    std::uint32_t serial;
    {
        std::lock_guard<std::mutex> guard(registrationLock);
        serial = ++nextSerial;
        registrations[socket] = {serial, false};
    }
    // Posted before the socket can draw its first notification, so it is queued ahead of all of them and
    // behind every stale one of an earlier socket with the same value. A queue too full to take it (the
    // system's limit of posted messages) would leave every notification of the socket dropped: that is a
    // failed registration, which the caller answers like any other lack of resources.
    if (!::PostMessageW(ToHwnd(window), WM_SOCKET_LIVE, static_cast<WPARAM>(socket),
                        static_cast<LPARAM>(serial)))
        return false;
    return ::WSAAsyncSelect(static_cast<SOCKET>(socket), ToHwnd(window), WM_SOCKET_EVENT,
                            FD_READ | FD_WRITE | FD_CLOSE) == 0;
}

void UnwatchSocket(WindowHandle window, SocketHandle socket) {
    ::WSAAsyncSelect(static_cast<SOCKET>(socket), ToHwnd(window), 0, 0);
    std::lock_guard<std::mutex> guard(registrationLock);
    registrations.erase(socket);
}

void MarkSocketLive(SocketHandle socket, std::uint32_t serial) {
    std::lock_guard<std::mutex> guard(registrationLock);
    auto found = registrations.find(socket);
    // A socket closed before its marker came through, or since watched again, stays as it is.
    if (found != registrations.end() && found->second.serial == serial)
        found->second.live = true;
}

bool IsSocketLive(SocketHandle socket) {
    std::lock_guard<std::mutex> guard(registrationLock);
    auto found = registrations.find(socket);
    return found != registrations.end() && found->second.live;
}

// WM_TIMER carries the command as the timer's id; the window procedure hands it on as a command.
void StartCommandTimer(WindowHandle window, int command, int intervalMs) {
    ::SetTimer(ToHwnd(window), static_cast<UINT_PTR>(command), static_cast<UINT>(intervalMs), nullptr);
}

// Winsock posts FD_READ again by itself after every recv that leaves data behind.
void RequestReadNotification(WindowHandle, SocketHandle) {}

// Winsock posts FD_WRITE by itself once a send that failed with WSAEWOULDBLOCK can go on.
void RequestWriteNotification(WindowHandle, SocketHandle) {}

// Winsock posts FD_READ again only after a recv: a paused socket, which the caller does not read, gets no
// further one.
void PauseReadNotifications(WindowHandle, SocketHandle) {}

// The read the pause held back is posted here, and the close that came meanwhile behind it: Winsock posts
// FD_CLOSE once only. Both pass the live check like Winsock's own.
void ResumeReadNotifications(WindowHandle window, SocketHandle socket, bool closeDue) {
    ::PostMessageW(ToHwnd(window), WM_SOCKET_EVENT, static_cast<WPARAM>(socket),
                   WSAMAKESELECTREPLY(FD_READ, 0));
    if (closeDue)
        ::PostMessageW(ToHwnd(window), WM_SOCKET_EVENT, static_cast<WPARAM>(socket),
                       WSAMAKESELECTREPLY(FD_CLOSE, 0));
}

void PostCommand(WindowHandle window, int command) {
    ::PostMessageW(ToHwnd(window), WM_COMMAND, static_cast<WPARAM>(command), 0);
}
