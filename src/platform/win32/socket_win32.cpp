// Winsock's headers must come in this order: mstcpip.h builds on winsock2.h.
#include <winsock2.h>
// clang-format off
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <cstring>

#include "platform/socket.h"
#include "platform/win32/wide_text.h"

namespace {

SOCKET ToSocket(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

int SocketSend(SocketHandle socket, const char* data, int length) {
    int sent = ::send(ToSocket(socket), data, length, 0);
    if (sent > 0)
        return sent;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kSocketWouldBlock : kSocketFailed;
}

namespace {

int Receive(SocketHandle socket, char* data, int capacity, int flags) {
    int got = ::recv(ToSocket(socket), data, capacity, flags);
    if (got >= 0)
        return got;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kSocketWouldBlock : kSocketFailed;
}

}  // namespace

int SocketReceive(SocketHandle socket, char* data, int capacity) {
    return Receive(socket, data, capacity, 0);
}

int SocketPeek(SocketHandle socket, char* data, int capacity) {
    return Receive(socket, data, capacity, MSG_PEEK);
}

SocketHandle SocketCreateTcp() {
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}

bool SocketBindAny(SocketHandle socket, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = 0;
    return ::bind(ToSocket(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool SocketListen(SocketHandle socket) {
    return ::listen(ToSocket(socket), SOMAXCONN) == 0;
}

AcceptedClient SocketAccept(SocketHandle listener) {
    for (;;) {
        sockaddr_in peer{};
        int length = sizeof peer;
        SOCKET socket = ::accept(ToSocket(listener), reinterpret_cast<sockaddr*>(&peer), &length);
        if (socket != INVALID_SOCKET) {
            std::uint32_t ipv4 = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
            return {AcceptStatus::kAccepted, static_cast<SocketHandle>(socket), ipv4};
        }
        int error = ::WSAGetLastError();
        // A client that gave up between its SYN and our accept is no reason to stop listening.
        if (error == WSAECONNRESET || error == WSAEINTR)
            continue;
        if (error == WSAEMFILE || error == WSAENOBUFS)
            return {AcceptStatus::kBusy, kNoSocket, 0};
        return {AcceptStatus::kFailed, kNoSocket, 0};
    }
}

// Closing the socket ends a blocked accept on it with an error.
void SocketCloseListener(SocketHandle listener) {
    ::closesocket(ToSocket(listener));
}

// A blocked accept wakes with a connection to the listener. The connect is made non-blocking and given up
// after a second: with the backlog full it would otherwise wait as long as the system retries.
void SocketInterruptAccept(SocketHandle, std::uint16_t port) {
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket == INVALID_SOCKET)
        return;
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        ::WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(socket, &writable);
        timeval bound{1, 0};
        ::select(0, nullptr, &writable, nullptr, &bound);
    }
    ::closesocket(socket);
}

// Windows sockets are not counted against a descriptor table.
std::size_t SocketDescriptorLimit(std::size_t reserve) {
    return (1 << 20) - reserve;
}

bool SocketConnect(SocketHandle socket, std::uint32_t ipv4, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ipv4;
    return ::connect(ToSocket(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void SocketEnableKeepAlive(SocketHandle socket) {
    tcp_keepalive settings{1, 60000, 10000};
    DWORD returned = 0;
    ::WSAIoctl(ToSocket(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
               nullptr, nullptr);
}

void SocketDisableDelay(SocketHandle socket) {
    BOOL on = TRUE;
    ::setsockopt(ToSocket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// The Windows program keeps the system's own buffering, as it always had.
void SocketBoundBuffers(SocketHandle, int, int) {}

void SocketShutdownSend(SocketHandle socket) {
    ::shutdown(ToSocket(socket), SD_SEND);
}

void SocketClose(SocketHandle socket) {
    ::closesocket(ToSocket(socket));
}

void SocketAbort(SocketHandle socket) {
    linger reset{1, 0};
    ::setsockopt(ToSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                 sizeof reset);
    ::closesocket(ToSocket(socket));
}

bool GetLocalHostName(std::string& name) {
    char buffer[260] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return false;
    name = buffer;
    return true;
}

bool ResolveHostIpv4(const std::string& name, std::uint32_t& ipv4) {
    hostent* entry = ::gethostbyname(name.c_str());
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr)
        return false;
    std::memcpy(&ipv4, entry->h_addr_list[0], 4);
    return true;
}

bool GetLocalHostAddress(std::string& name, std::uint32_t& ipv4, std::u16string&) {
    return GetLocalHostName(name) && ResolveHostIpv4(name, ipv4);
}

std::u16string LastSocketErrorText() {
    wchar_t text[256] = {};
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                    static_cast<DWORD>(::WSAGetLastError()), 0, text, 256, nullptr);
    // The system's text ends in a line break; the note adds its own.
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
        text[--length] = L'\0';
    return length == 0 ? u"error " + FromWide(std::to_wstring(::WSAGetLastError()).c_str()) : FromWide(text);
}

void SocketWakeAccept() {}

void SocketForgetAcceptWake() {}
