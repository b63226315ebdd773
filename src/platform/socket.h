#pragma once
// TCP sockets as the core sees them. Every OS error code is turned into a result here, so the core never
// names an errno or a WSA code.

#include <cstdint>
#include <string>

// The OS socket handle widened to an unsigned integer. 0 stands for "no socket" throughout the program.
using SocketHandle = std::uintptr_t;
constexpr SocketHandle kNoSocket = 0;

// Results of one send or receive attempt besides a byte count.
constexpr int kSocketWouldBlock = -2;
constexpr int kSocketFailed = -1;

// One non-blocking send: the count taken (at least 1), kSocketWouldBlock or kSocketFailed.
int SocketSend(SocketHandle socket, const char* data, int length);

// One receive: the count read, 0 when the peer has closed, kSocketWouldBlock or kSocketFailed.
int SocketReceive(SocketHandle socket, char* data, int capacity);

// Like SocketReceive, but leaves the bytes in the socket.
int SocketPeek(SocketHandle socket, char* data, int capacity);

// A new IPv4 TCP socket, or kNoSocket.
SocketHandle SocketCreateTcp();

// Binds to the port on every local IPv4 interface.
bool SocketBindAny(SocketHandle socket, std::uint16_t port);

// Listens with the platform's largest backlog.
bool SocketListen(SocketHandle socket);

// What one wait for a client gave.
enum class AcceptStatus {
    kAccepted,
    // The process is out of descriptors, buffers or memory for now; try again later. Where the platform
    // can, one waiting client was accepted and closed at once, so that it does not hang in the backlog.
    kBusy,
    // The listening socket was shut down, closed or has failed.
    kFailed,
    // A client was accepted but had no room where clients live, and was reset at once. Accepting goes on
    // without a pause: the next client may find room.
    kNoRoom,
    // SocketWakeAccept rang: the caller looks whether it is to stop waiting for clients.
    kWoken,
};

struct AcceptedClient {
    AcceptStatus status;
    SocketHandle socket;
    std::uint32_t peerIpv4;  // network byte order
    // kBusy: the waiting clients that were accepted and closed at once.
    std::uint32_t shed = 0;
};

// Blocks until a client connects.
AcceptedClient SocketAccept(SocketHandle listener);

// Makes every SocketAccept waiting in this process return kWoken, and each one called until
// SocketForgetAcceptWake, while the listeners go on listening: the clients that connect meanwhile wait in a
// backlog for whoever accepts next, this process or the one it hands its sockets to. The thread that rang
// forgets the wake once the accepting thread it meant has ended. On Windows, where nothing is handed over
// and closing the listener ends a wait, neither does anything.
void SocketWakeAccept();
void SocketForgetAcceptWake();

// Closes the listening socket; a SocketAccept blocked on it returns.
void SocketCloseListener(SocketHandle listener);

// Makes a SocketAccept blocked on the listener (listening on port) return, without ever waiting long.
void SocketInterruptAccept(SocketHandle listener, std::uint16_t port);

// How many descriptors the clients' sockets may take at once. On Linux, where the limit goes past what
// select can name, clients live above that range and may take every number there: the program's own
// descriptors stay below. Otherwise they share the process's limit, less the reserve the program keeps for
// itself (but at least half of a small limit, and never none).
std::size_t SocketDescriptorLimit(std::size_t reserve);

// Blocking connect. ipv4 holds the four octets in network byte order.
bool SocketConnect(SocketHandle socket, std::uint32_t ipv4, std::uint16_t port);

// Turns on TCP keepalive so that a peer that vanished without a FIN is noticed.
void SocketEnableKeepAlive(SocketHandle socket);

// Sends each message at once instead of holding small ones back (Nagle): a relayed game message must not
// wait for the acknowledgement of the one before.
void SocketDisableDelay(SocketHandle socket);

// Fixes how much the system itself may hold for the socket to send and what it may hold received. Without
// a bound it grows the buffers up to megabytes for a peer that does not read and for a sender that is not
// read, on top of what the program holds, and closing the socket then has all of it to free at once.
void SocketBoundBuffers(SocketHandle socket, int sendBytes, int receiveBytes);

// Ends our side of the stream: the system sends everything queued, then the end of the stream.
void SocketShutdownSend(SocketHandle socket);
void SocketClose(SocketHandle socket);
// Closes a socket nothing was ever said on with a reset: it leaves no state behind in the system, however
// many a host opens.
void SocketAbort(SocketHandle socket);

// This machine's host name in the narrow text of the platform.
bool GetLocalHostName(std::string& name);

// This machine's host name and the IPv4 address players are to reach it at (network byte order); false
// when the name does not resolve. On Linux a name that does not resolve, or resolves only to loopback,
// gives the address a default route leaves by (else the first address that is not loopback) and note
// says so; with no such address at all it gives loopback, and note says that players elsewhere cannot
// reach it. Listening never waits on a name. The Windows program resolves the name as its design says.
bool GetLocalHostAddress(std::string& name, std::uint32_t& ipv4, std::u16string& note);

// The system's reason for the last failed socket call of this thread, in words.
std::u16string LastSocketErrorText();

// Resolves a host name or a dotted address to its first IPv4 address (network byte order).
bool ResolveHostIpv4(const std::string& name, std::uint32_t& ipv4);
