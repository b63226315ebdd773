#pragma once
// kestrelmoor --status: asks the running server over its control socket and prints the answer.

#include <string>

// socketPath empty: the control socket that belongs to the settings file in use. Gives the exit status: 0
// when the server answered, 1 when no server answered.
int ShowServerStatus(const std::string& socketPath, bool json);
