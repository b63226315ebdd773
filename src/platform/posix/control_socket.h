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

// A listening Unix stream socket at the path, non-blocking, for this user alone (mode 0600), or with
// forGroup for this process's group as well (0660). A socket left there by a server that is gone is
// replaced; one that a running server answers on is not. -1 with a message naming the path and the reason
// on failure.
int ListenUnixStream(const std::string& path, bool forGroup, std::string& error);

// Whether the socket's directory is of this process's group and lets that group in: then whoever set the
// directory up (the service's unit) shares the server's status with the group's members.
bool DirectoryOpenToOwnGroup(const std::string& socketPath);

// Where the packaged service's unit has the service put its control socket (--control-socket).
constexpr const char* kServiceControlSocket = "/run/kestrelmoor/status/control.sock";

// Whether this user may ask the service: root, or a member of the group of the service's runtime
// directory (the socket directory's parent, which anyone may look at). group: that group's name, for a
// refusal to name it; empty when no service has made that directory.
bool MayAskService(const std::string& socketPath, std::string& group);

// The user the service runs as: the owner of the socket's directory, provided that no other user could
// have put it there, every directory above it being root's or that user's and closed to writing by others.
// False when that is not so, or the directory cannot be looked at.
bool ServiceUser(const std::string& socketPath, unsigned& uid);

// Connects to the control socket with a bound on every wait; -1 with a message naming the path and the
// reason.
int ConnectControlSocket(const std::string& path, std::string& error);

// The user of the process at the other end of a connected socket, as the kernel recorded it.
bool PeerUser(int fd, unsigned& uid);

void CloseControlSocket(int fd);

// This process's effective user.
unsigned OwnUser();

// Sends the request, ends the sending side and reads the answer until the server closes, with the bounds
// of ConnectControlSocket; closes the socket. False with a message when no whole answer came.
bool AskControlSocket(int fd, const std::string& request, std::string& answer, std::string& error);

// Which socket file lies at the path (0: none), so that one made by a later server is never removed.
unsigned long long SocketFileIdentity(const std::string& path);
void RemoveSocketFile(const std::string& path, unsigned long long identity);

// How many descriptors the process holds open; -1 when that cannot be known.
long OpenDescriptorCount();
