// Winsock's notifications carry nothing but the socket's value, and a closed socket's value is handed to the
// next client at once. Notifications a closed socket left in the window's queue must never reach the client
// that got its value after it.

#include <gtest/gtest.h>
#include <winsock2.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/win32/window_messages.h"

namespace {

// What the window saw: notifications passed on as the main window passes them, and those it dropped.
std::vector<std::pair<SocketHandle, int>> delivered;
std::vector<std::pair<SocketHandle, int>> dropped;

LRESULT CALLBACK RecordingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SOCKET_LIVE) {
        MarkSocketLive(static_cast<SocketHandle>(wParam), static_cast<std::uint32_t>(lParam));
        return 0;
    }
    if (message == WM_SOCKET_EVENT) {
        auto& list = IsSocketLive(static_cast<SocketHandle>(wParam)) ? delivered : dropped;
        list.emplace_back(static_cast<SocketHandle>(wParam), LOWORD(lParam));
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

bool Saw(const std::vector<std::pair<SocketHandle, int>>& list, SocketHandle socket, int event) {
    for (const auto& [s, e] : list) {
        if (s == socket && e == event)
            return true;
    }
    return false;
}

class SocketNotificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &RecordingWindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"SocketNotificationTest";
        ::RegisterClassW(&windowClass);
        window = ::CreateWindowExW(0, L"SocketNotificationTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
        ASSERT_NE(window, nullptr);

        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(::listen(listener, SOMAXCONN), 0);
        delivered.clear();
        dropped.clear();
    }

    void TearDown() override {
        ::closesocket(listener);
        ::DestroyWindow(window);
        ::UnregisterClassW(L"SocketNotificationTest", ::GetModuleHandleW(nullptr));
        ::WSACleanup();
    }

    // A connected client and the server's side of it, watched by the window as the accept thread does.
    std::pair<SOCKET, SocketHandle> Accept() {
        SOCKET client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        SocketHandle accepted = static_cast<SocketHandle>(::accept(listener, nullptr, nullptr));
        EXPECT_TRUE(WatchSocket(ToWindowHandle(window), accepted));
        return {client, accepted};
    }

    // Dispatches what is queued until `done` holds, for at most about `turns` milliseconds.
    template <typename Condition>
    void Pump(Condition done, int turns = 2000) {
        for (int turn = 0; turn < turns && !done(); ++turn) {
            MSG message;
            while (::PeekMessageW(&message, window, 0, 0, PM_REMOVE))
                ::DispatchMessageW(&message);
            ::Sleep(1);
        }
    }

    HWND window = nullptr;
    SOCKET listener = INVALID_SOCKET;
    sockaddr_in address{};
};

TEST_F(SocketNotificationTest, NotificationsOfAClosedSocketNeverReachTheClientThatGetsItsValue) {
    auto [oldClient, oldSocket] = Accept();
    ::closesocket(oldClient);
    // Winsock posts the close notification while nothing is dispatched, as when the GUI thread is busy in a
    // handler; the server then closes the socket with its notifications still queued.
    ::Sleep(300);
    UnwatchSocket(ToWindowHandle(window), oldSocket);
    ::closesocket(static_cast<SOCKET>(oldSocket));

    auto [newClient, newSocket] = Accept();
    ASSERT_EQ(newSocket, oldSocket) << "the new client did not get the closed socket's value";
    Pump([&] { return Saw(delivered, newSocket, FD_WRITE); });
    Pump([] { return false; }, 200);

    EXPECT_TRUE(Saw(dropped, oldSocket, FD_CLOSE)) << "the closed socket left no close notification behind";
    EXPECT_TRUE(Saw(delivered, newSocket, FD_WRITE));
    // The new client is still connected.
    EXPECT_FALSE(Saw(delivered, newSocket, FD_CLOSE));
    ::closesocket(newClient);
    UnwatchSocket(ToWindowHandle(window), newSocket);
    ::closesocket(static_cast<SOCKET>(newSocket));
}

}  // namespace
