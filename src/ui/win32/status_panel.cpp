#include "app/application.h"
#include "ui/win32/main_window.h"

namespace {

// Set once by the panel's WM_INITDIALOG.
Application* panelApplication = nullptr;

}  // namespace

// The Copy button reports to the panel, its parent, so it reaches the Application here.
INT_PTR CALLBACK StatusPanelProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        panelApplication = reinterpret_cast<Application*>(lParam);
    } else if (message == WM_COMMAND && panelApplication != nullptr) {
        panelApplication->OnCommand(LOWORD(wParam));
    }
    return 0;
}
