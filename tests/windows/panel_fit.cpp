// Finds the running program's main window by its title and tells whether every control of its status panel
// lies inside the window's client area. A dialog font with taller lines than the one the panel was laid out
// for enlarges the dialog units, and the lower row (the address and the Copy button) is cut off by the
// fixed-size window. Exit status: 0 when everything fits, 1 when a control does not, 2 when there is no
// window or panel to measure.

#include <windows.h>

#include <cstdio>

#include "app/command_ids.h"
#include "app/version.h"

namespace {

struct Control {
    int id;
    const char* name;
};

constexpr Control kControls[] = {
    {IDC_HOST_NAME, "host"},
    {IDC_ADDRESS, "address"},
    {IDC_CONNECTION_COUNT, "count"},
    {IDC_COPY, "Copy button"},
};

}  // namespace

int main() {
    HWND window = ::FindWindowW(L"Kestrelmoor", reinterpret_cast<const wchar_t*>(kWindowTitle));
    HWND panel = window == nullptr ? nullptr : ::FindWindowExW(window, nullptr, L"#32770", nullptr);
    if (panel == nullptr) {
        std::printf("no main window with its panel\n");
        return 2;
    }
    RECT client;
    ::GetClientRect(window, &client);
    std::printf("client area %ld x %ld\n", client.right, client.bottom);
    bool allFit = true;
    for (const Control& control : kControls) {
        HWND item = ::GetDlgItem(panel, control.id);
        RECT box{};
        if (item != nullptr) {
            ::GetWindowRect(item, &box);
            ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&box), 2);
        }
        bool fits = item != nullptr && box.left >= 0 && box.top >= 0 && box.right <= client.right &&
                    box.bottom <= client.bottom;
        std::printf("%s: %ld,%ld to %ld,%ld%s\n", control.name, box.left, box.top, box.right, box.bottom,
                    fits ? "" : " does not fit");
        allFit = allFit && fits;
    }
    return allFit ? 0 : 1;
}
