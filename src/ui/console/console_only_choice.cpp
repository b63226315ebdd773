// Built without GTK: the console is the only front end.

#include "ui/linux_front_end.h"

const LinuxFrontEnd* ChooseFrontEnd() {
    return &kConsoleFrontEnd;
}
