#pragma once

#include <windows.h>

class Application;

// Registers the window class, creates the visible main window and starts Windows Sockets 2.2.
HWND CreateMainWindow(HINSTANCE instance);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK StatusPanelProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam);

// Releases the socket library and unregisters the class; the unregistration's success.
BOOL FinalCleanup(HINSTANCE instance);
