#include "app/application.h"
#include "match/log_lines.h"
#include "platform/text.h"

namespace {

// A peer that lets this much output pile up (it reads slower than its partner sends) fails the relay.
constexpr std::int32_t kMaxPendingOutput = 4 << 20;

}  // namespace

void Application::OnSocketEvent(SocketHandle socket, int event) {
    switch (event) {
        case kSocketRead:
            server->Lock();
            ReadMessages(socket);
            server->Unlock();
            break;
        case kSocketWrite:
            server->Lock();
            server->Flush(socket);
            server->Unlock();
            break;
        case kSocketClose:
            server->Lock();
            if (IsKnownSocket(socket)) {
                EndPair(socket, RelayEnd::kNormally);
                server->Unlock();
                RefreshPlayerCount();
            } else {
                // A client that leaves before its hello was admitted must not keep its descriptor open.
                if (server->FindConnection(socket) != nullptr)
                    server->RemoveConnection(socket);
                server->Unlock();
            }
            break;
        default:
            break;
    }
}

void Application::ReadMessages(SocketHandle socket) {
    if (!server->Receive(socket)) {
        const Connection* connection = server->FindConnection(socket);
        if (connection != nullptr && connection->Overflowed())
            DropOverflowingClient(socket);
        return;
    }
    Player* player = FindPlayer(socket);
    if (player == nullptr) {
        const char* hello = nullptr;
        std::int32_t length = server->NextMessage(socket, &hello);
        // A rejected first message closes the connection, and the rest of the read goes with it.
        if (length <= 0 || !HandleFirstMessage(socket, hello, length))
            return;
        player = FindPlayer(socket);
        if (player == nullptr)
            return;
    }
    // Every complete message of the read goes to the peer at once, in one send: the bytes on the wire are the
    // same as message by message, and a flood of small messages costs the thread no more than one large one.
    const char* messages = nullptr;
    std::int32_t length = server->NextMessages(socket, &messages);
    if (length <= 0 || !player->HasPeer())
        return;
    if (!RelayMessages(player, messages, length)) {
        EndPair(socket, RelayEnd::kFailed);
        RefreshPlayerCount();
    }
}

bool Application::HandleFirstMessage(SocketHandle socket, const char* message, std::int32_t length) {
    std::u16string text = Utf8ToUtf16(std::string_view(message, static_cast<std::size_t>(length)));
    std::size_t units = text.find(u'\0');
    if (text[0] > 0x0002 || units < 3 || text[2] != u'0') {
        ++counters.hellosRejected;
        server->Disconnect(socket);
        return false;
    }
    return AdmitPlayer(socket, std::u16string_view(text).substr(3));
}

bool Application::RelayMessages(Player* player, const char* messages, std::int32_t length) {
    SocketHandle peerSocket = player->Peer()->ClientSocket();
    if (!server->Send(peerSocket, messages, length))
        return false;
    counters.bytesRelayed += static_cast<std::uint64_t>(length);
    player->CountRelayed(length);
    return server->PendingOutputLength(peerSocket) <= kMaxPendingOutput;
}

void Application::DropOverflowingClient(SocketHandle socket) {
    if (IsKnownSocket(socket)) {
        EndPair(socket, RelayEnd::kDropped);
        RefreshPlayerCount();
    } else {
        server->RemoveConnection(socket);
    }
}

void Application::EndPair(SocketHandle socket, RelayEnd end) {
    Player* player = FindPlayer(socket);
    if (player != nullptr && player->HasPeer()) {
        std::uint64_t& ended = end == RelayEnd::kNormally ? counters.relaysEndedNormally
                               : end == RelayEnd::kFailed ? counters.relaysFailed
                                                          : counters.relaysDropped;
        ++ended;
    }
    RemovePair(socket, end == RelayEnd::kFailed);
}

void Application::RemovePair(SocketHandle socket, bool failed) {
    Player* player = FindPlayer(socket);
    if (player != nullptr && player->HasPeer())
        RemovePlayer(player->Peer(), failed);
    // Looked up again: removing the peer may already have dropped this Player as an attached one.
    RemovePlayer(FindPlayer(socket), failed);
}

void Application::RemovePlayer(Player* player, bool failed) {
    if (player == nullptr)
        return;
    if (logFile != nullptr)
        WriteLog(DisconnectLine(*player->Name(), players.Size() - 1, failed));

    // The attached Players leave the table now and are destroyed by ReleaseAttached below; a partner
    // one of them was paired with would be left holding a dangling peer, so it is removed after them.
    std::vector<std::pair<SocketHandle, Player*>> orphanedPeers;
    for (Player* attached : player->AttachedPlayers()) {
        ForgetRunning(attached);
        players.Take(attached->ClientSocket()).release();
        if (attached->HasPeer())
            orphanedPeers.emplace_back(attached->Peer()->ClientSocket(), attached->Peer());
    }
    server->RemoveConnection(player->ClientSocket());
    waitingPool.Erase(player);
    ForgetRunning(player);
    player->ReleaseAttached(*server);
    player->Unlink();
    players.Erase(player->ClientSocket());

    for (auto [socket, orphan] : orphanedPeers) {
        Player* stillThere = FindPlayer(socket);
        if (stillThere != orphan)
            continue;
        orphan->SetPeer(nullptr);
        ++counters.relaysDropped;
        RemovePlayer(orphan, false);
    }
}
