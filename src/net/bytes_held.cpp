#include "net/socket_server.h"

// What the buffers of the connections hold for their clients: the receive buffers as allocated and the
// output waiting to be sent. Walked on request only, so the relay path keeps no running total.
std::size_t SocketServer::BytesHeldForClients() const {
    std::size_t held = 0;
    for (SocketHandle socket : connections.Sockets()) {
        const Connection* connection = connections.Find(socket);
        held += static_cast<std::size_t>(connection->ReceiveCapacity()) +
                static_cast<std::size_t>(connection->PendingLength());
    }
    return held;
}
