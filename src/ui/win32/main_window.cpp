#include "ui/win32/main_window.h"

#include <winsock2.h>

#include "app/application.h"
#include "app/command_ids.h"
#include "app/version.h"
#include "platform/win32/window_messages.h"

namespace {

constexpr wchar_t kClassName[] = L"Kestrelmoor";

// Set once by WM_INITDIALOG; the window does not own the Application.
Application* mainWindowApplication = nullptr;

}  // namespace

HWND CreateMainWindow(HINSTANCE instance) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_CLASSDC;
    windowClass.lpfnWndProc = &MainWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(IDI_MAIN));
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszMenuName = MAKEINTRESOURCEW(IDR_MAIN_MENU);
    windowClass.lpszClassName = kClassName;
    ::RegisterClassExW(&windowClass);

    const wchar_t* title = reinterpret_cast<const wchar_t*>(kWindowTitle);
    HWND window =
        ::CreateWindowExW(0, kClassName, title, WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 30, 30,
                          360 - 30, 160 - 30, nullptr, nullptr, instance, nullptr);
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    return window;
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            mainWindowApplication = reinterpret_cast<Application*>(lParam);
            HINSTANCE instance = reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(window, GWLP_HINSTANCE));
            HWND panel =
                ::CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), window, &StatusPanelProc, lParam);
            mainWindowApplication->ShowStartingStatus(ToPanelHandle(panel));
            return 0;
        }
        case WM_COMMAND:
            // A menu command can arrive while the version check's alert is open, before the Application is
            // known: only the About box makes sense then.
            if (mainWindowApplication != nullptr) {
                mainWindowApplication->OnCommand(LOWORD(wParam));
            } else if (LOWORD(wParam) == IDM_ABOUT) {
                ShowAlert(kAboutText, kAboutTitle);
            }
            break;
        case WM_TIMER:
            if (mainWindowApplication != nullptr)
                mainWindowApplication->OnCommand(static_cast<int>(wParam));
            return 0;
        case WM_SOCKET_LIVE:
            MarkSocketLive(static_cast<SocketHandle>(wParam), static_cast<std::uint32_t>(lParam));
            return 0;
        case WM_SOCKET_EVENT:
            // Notifications left in the queue by a socket the server has closed are dropped here: they would
            // otherwise reach the connection table as an unknown socket ("Lost Connection", a modal box per
            // notification, and a dropped client leaves hundreds) or a new client that got the same value.
            if (mainWindowApplication != nullptr && IsSocketLive(static_cast<SocketHandle>(wParam))) {
                mainWindowApplication->OnSocketEvent(static_cast<SocketHandle>(wParam), LOWORD(lParam));
            }
            break;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

BOOL FinalCleanup(HINSTANCE instance) {
    ::WSACleanup();
    return ::UnregisterClassW(kClassName, instance);
}
