#pragma once
// --check: the settings as the program would serve with them, every problem said, nothing started.

#include "ui/command_line.h"

// Prints every setting in force on standard output and every problem on standard error; gives the exit
// status: 0 when there is no problem, 1 otherwise. No socket, no window, no file written.
int CheckSettings(const CommandLine& commandLine);
