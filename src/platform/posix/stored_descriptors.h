#pragma once
// The descriptors a service manager passes at start ($LISTEN_PID, $LISTEN_FDS, $LISTEN_FDNAMES, from the
// first descriptor after standard error on): here, what the program put in the manager's store before a
// restart.

#include <map>
#include <string>

// The descriptors passed to this process, by name, each made close-on-exec; empty when none were (or they
// were meant for another process). The variables are removed, so nothing this program starts takes them
// for its own. Names given twice keep the first descriptor; the others are closed.
std::map<std::string, int> TakeStoredDescriptors();
