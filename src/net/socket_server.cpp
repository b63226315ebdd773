#include "net/socket_server.h"

#include <cstring>

#include "app/command_ids.h"
#include "platform/front_end.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kTextBufferChars = 260;

void CutToBuffer(std::u16string& text) {
    if (text.size() > kTextBufferChars - 1)
        text.resize(kTextBufferChars - 1);
}

std::u16string AddressText(std::uint32_t ipv4, int port) {
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&ipv4);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(octets[i]);
    }
    if (port != DEFAULT_PORT) {
        text += ':';
        text += std::to_string(port);
    }
    return FromNarrow(text);
}

}  // namespace

SocketServer::SocketServer(WindowHandle window) : window(window) {}

SocketServer::~SocketServer() {
    Stop();
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (auto& [socket, connection] : connections)
            CloseEntry(*connection);
        connections.clear();
        ForgetLookup();
    }
    CloseSocket(window, listenSocket);
    if (acceptThread != nullptr)
        JoinThread(acceptThread);
    // A client accepted between the sweep above and the thread's end (the wake-up connection of Stop, say)
    // is closed here rather than left open.
    for (auto& [socket, connection] : connections)
        CloseEntry(*connection);
}

bool SocketServer::Listen(int port, std::u16string& address, std::u16string& addressText,
                          std::uint32_t& ipv4) {
    std::string hostName;
    if (address.empty()) {
        if (!GetLocalHostName(hostName) || !ResolveHostIpv4(hostName, ipv4)) {
            ShowAlert(u"アドレスが無効です。");
            return false;
        }
        address = FromNarrow(hostName);
        CutToBuffer(address);
    } else if (!ResolveHostIpv4(ToNarrow(address), ipv4)) {
        ShowAlert(u"アドレスが無効です。");
        return false;
    }
    addressText = AddressText(ipv4, port);
    CutToBuffer(addressText);

    SocketHandle socket = SocketCreateTcp();
    if (!SocketBindAny(socket, static_cast<std::uint16_t>(port))) {
        SocketClose(socket);
        return false;
    }
    if (!SocketListen(socket)) {
        SocketClose(socket);
        ShowAlert(
            u"待ち受け状態の確立に失敗しました。ネットワークへの接続が限定されているか、無効になっている可能"
            u"性"
            u"があります。");
        return false;
    }
    listenSocket = socket;
    this->port = port;
    stopped = false;
    return true;
}

void SocketServer::StartAcceptThread() {
    acceptThread = StartThread(&SocketServer::AcceptThread, this);
}

void SocketServer::AcceptThread(void* argument) {
    auto* server = static_cast<SocketServer*>(argument);
    while (server->AcceptOne() && !server->IsStopped())
        PostCommand(server->window, CMD_CLIENT_ACCEPTED);
    PostCommand(server->window, CMD_LISTENING_ENDED);
}

bool SocketServer::AcceptOne() {
    SocketHandle socket = SocketAccept(listenSocket);
    if (socket == kNoSocket)
        return false;
    SocketEnableKeepAlive(socket);
    SocketDisableDelay(socket);
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // An entry left under this value by a socket closed with Disconnect gives way to the new client.
        connections[socket] = std::make_unique<Connection>(socket);
        ForgetLookup();
    }
    return WatchSocket(window, socket);
}

bool SocketServer::IsStopped() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return stopped;
}

void SocketServer::SetStopped(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    stopped = value;
}

bool SocketServer::ConnectTo(std::uint32_t ipv4, int port, SocketHandle& socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    socket = SocketCreateTcp();
    if (!SocketConnect(socket, ipv4, static_cast<std::uint16_t>(port))) {
        ShowAlert(u"アドレスに接続できません。ネットワークへの接続が限定されているか、アドレスが無効です。");
        return false;
    }
    return true;
}

void SocketServer::Stop() {
    if (port == 0)
        return;
    const std::uint8_t octets[4] = {127, 0, 0, 1};
    std::uint32_t loopback;
    std::memcpy(&loopback, octets, sizeof loopback);
    SocketHandle wake = kNoSocket;
    ConnectTo(loopback, port, wake);
    CloseSocket(nullptr, wake);
    SetStopped(true);
    port = 0;
}

void SocketServer::CloseSocket(WindowHandle window, SocketHandle socket) {
    if (socket == kNoSocket)
        return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (window != nullptr) {
        UnwatchSocket(window, socket);
        PauseForSocketClose();
    }
    SocketShutdownBoth(socket);
    PauseForSocketClose();
    SocketClose(socket);
}

void SocketServer::Disconnect(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = Lookup(socket);
    if (connection == nullptr)
        CloseSocket(window, socket);
    else
        CloseEntry(*connection);
}

void SocketServer::CloseEntry(Connection& connection) {
    if (connection.SocketClosed())
        return;
    CloseSocket(window, connection.Socket());
    connection.MarkSocketClosed();
}

void SocketServer::RemoveConnection(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto found = connections.find(socket);
    if (found == connections.end()) {
        CloseSocket(window, socket);
        ShowAlert(u"Lost Connection");
        return;
    }
    CloseEntry(*found->second);
    connections.erase(found);
    ForgetLookup();
}

Connection* SocketServer::Lookup(SocketHandle socket) {
    if (lastFound != nullptr && lastFound->Socket() == socket)
        return lastFound;
    auto found = connections.find(socket);
    if (found == connections.end())
        return nullptr;
    lastFound = found->second.get();
    return lastFound;
}

Connection* SocketServer::ConnectionOrLost(SocketHandle socket) {
    Connection* connection = Lookup(socket);
    if (connection != nullptr)
        return connection;
    RemoveConnection(socket);
    return nullptr;
}

bool SocketServer::HasConnection(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return ConnectionOrLost(socket) != nullptr;
}

bool SocketServer::Receive(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = ConnectionOrLost(socket);
    if (connection == nullptr || !connection->ReceiveAvailable())
        return false;
    // The read stopped at its budget with more waiting: the rest comes after the other sockets' turns.
    if (connection->MorePending())
        RequestReadNotification(window, socket);
    return true;
}

std::int32_t SocketServer::NextMessage(SocketHandle socket, const char** message) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = Lookup(socket);
    return connection == nullptr ? -1 : connection->NextMessage(message);
}

bool SocketServer::Send(SocketHandle socket, const char* data, std::int32_t length) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = ConnectionOrLost(socket);
    if (connection == nullptr || !connection->QueueAndSend(data, length))
        return false;
    if (connection->PendingLength() > 0)
        RequestWriteNotification(window, socket);
    return true;
}

bool SocketServer::Flush(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = ConnectionOrLost(socket);
    if (connection == nullptr || !connection->SendPending())
        return false;
    if (connection->PendingLength() > 0)
        RequestWriteNotification(window, socket);
    return true;
}

const Connection* SocketServer::FindConnection(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return Lookup(socket);
}

std::size_t SocketServer::ConnectionCount() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return connections.size();
}
