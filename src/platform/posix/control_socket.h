#pragma once
// Where the control socket of a server lies, for the server and for the status command alike: in the
// runtime directory, $RUNTIME_DIRECTORY when systemd gives one, else $XDG_RUNTIME_DIR/kestrelmoor, else a
// directory of this user's own under /tmp; named after the settings file, so that two servers with
// different settings never meet on one socket.

#include <string>

// The control socket for the settings file. create: the directory is made when missing (0700). A
// directory under /tmp must be this user's and closed to others, for the server and the status command
// alike, or nobody could trust its socket.
// Empty, with a message, when there is no such place.
std::string ControlSocketPath(const std::string& settingsPath, bool create, std::string& error);

// A listening Unix stream socket at the path, non-blocking, for this user alone (mode 0600). A socket
// left there by a server that is gone is replaced; one that a running server answers on is not. -1 with a
// message naming the path and the reason on failure.
int ListenUnixStream(const std::string& path, std::string& error);

// Connects to the control socket with a bound on every wait; -1 with a message naming the path and the
// reason.
int ConnectControlSocket(const std::string& path, std::string& error);

// Which socket file lies at the path (0: none), so that one made by a later server is never removed.
unsigned long long SocketFileIdentity(const std::string& path);
void RemoveSocketFile(const std::string& path, unsigned long long identity);

// How many descriptors the process holds open; -1 when that cannot be known.
long OpenDescriptorCount();
