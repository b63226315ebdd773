// The Windows program entry: start-up, the polling event loop and shutdown.

#include <windows.h>

#include "app/application.h"
#include "app/command_ids.h"
#include "platform/win32/window_messages.h"
#include "ui/win32/main_window.h"

namespace {

void RunEventLoop(HWND window, HACCEL accelerators) {
    MSG message{};
    while (message.message != WM_QUIT) {
        if (!::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::Sleep(1);
            continue;
        }
        // Offered on the main window's behalf whatever window has the focus, so the shortcuts always work.
        if (::TranslateAcceleratorW(window, accelerators, &message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    HWND window = CreateMainWindow(instance);
    auto* application = new Application(ToWindowHandle(window));
    ::SendMessageW(window, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(application));
    HACCEL accelerators = ::LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDR_ACCELERATORS));
    RunEventLoop(window, accelerators);
    delete application;
    return FinalCleanup(instance);
}
