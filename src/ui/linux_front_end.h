#pragma once
// The Linux front ends, chosen once at start: GTK when a display is there and GTK was built in, the
// console otherwise. This is the program's only run-time choice; the core never sees it.

#include "platform/front_end.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/front_end_table.h"

struct LinuxFrontEnd {
    const FrontEndTable* table;
    // Creates the window (or the console's signal watch) around the loop; false when it cannot.
    bool (*open)(EventLoop& loop);
    // The status panel to attach the Application to.
    PanelHandle (*panel)();
    // Runs until the main window is destroyed.
    void (*run)(EventLoop& loop);
};

extern const LinuxFrontEnd kConsoleFrontEnd;

// GTK when it was built in and a display is there (DISPLAY or WAYLAND_DISPLAY), the console otherwise.
const LinuxFrontEnd* ChooseFrontEnd();
