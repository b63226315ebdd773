#include "net/socket_server.h"

void SocketServer::PauseAcceptingForHandover() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        handingOver = true;
        stopped = true;
    }
    SocketWakeAccept();
    if (acceptThread != nullptr)
        JoinThread(acceptThread);
    acceptThread = nullptr;
    SocketForgetAcceptWake();
}

void SocketServer::ResumeAccepting() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        handingOver = false;
        stopped = false;
    }
    StartAcceptThread();
}

ServerRecord SocketServer::Capture(std::vector<int>& descriptors) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ServerRecord record;
    record.listener = static_cast<std::uint32_t>(descriptors.size());
    descriptors.push_back(static_cast<int>(listenSocket));
    record.port = static_cast<std::uint16_t>(port);
    record.acceptedCount = AcceptedCount();
    for (std::size_t kind = 0; kind < kRefusalKinds; ++kind)
        record.refusedCounts[kind] = refusedCounts[kind].load(std::memory_order_relaxed);
    auto now = std::chrono::steady_clock::now();
    for (SocketHandle socket : connections.Sockets()) {
        ConnectionRecord connection = connections.Find(socket)->Capture(now);
        connection.descriptor = static_cast<std::uint32_t>(descriptors.size());
        descriptors.push_back(static_cast<int>(socket));
        record.connections.push_back(std::move(connection));
    }
    return record;
}

void SocketServer::Relinquish() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (SocketHandle socket : connections.Sockets()) {
        UnwatchSocket(window, socket);
        SocketClose(socket);
        connections.Take(socket);
    }
    connectionsPerAddress.clear();
    pausedCount = 0;
    // A plain close: shutting the listener down would end listening for the successor too.
    if (listenSocket != kNoSocket)
        SocketClose(listenSocket);
    listenSocket = kNoSocket;
    port = 0;
}

void SocketServer::TakeOverConnections(const ServerRecord& record, const std::vector<int>& descriptors) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    acceptedCount.store(record.acceptedCount, std::memory_order_relaxed);
    for (std::size_t kind = 0; kind < kRefusalKinds; ++kind)
        refusedCounts[kind].store(record.refusedCounts[kind], std::memory_order_relaxed);
    auto now = std::chrono::steady_clock::now();
    for (const ConnectionRecord& taken : record.connections) {
        auto socket = static_cast<SocketHandle>(descriptors[taken.descriptor]);
        std::unique_ptr<Connection> connection = Connection::FromRecord(socket, taken, now);
        connection->CountIn(&memory);
        // Held already: counted against the address, never refused for it.
        if (!IsLoopbackAddress(taken.peerIpv4))
            ++connectionsPerAddress[taken.peerIpv4];
        connections.Put(socket, std::move(connection));
        // A new registration reports what is already waiting: input that came meanwhile, room to send. A
        // sender held back stays held back until its partner catches up, as it was.
        WatchSocket(window, socket);
        if (taken.readPaused) {
            ++pausedCount;
            PauseReadNotifications(window, socket);
        }
    }
}
