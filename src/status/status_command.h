#pragma once
// kestrelmoor --status: asks the running server over its control socket and prints the answer.

#include <string>

// socketPath empty: the service's control socket when this user may ask it and named no settings file
// (settingsNamed false), else the one that belongs to the settings file in use. Gives the exit status: 0
// when a server answered, 1 when none did or the one that did runs as another user.
int ShowServerStatus(const std::string& socketPath, bool settingsNamed, bool json);
