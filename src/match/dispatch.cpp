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
                RemovePair(socket, false);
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
    const char* message = nullptr;
    for (std::int32_t length; (length = server->NextMessage(socket, &message)) > 0;) {
        Player* player = FindPlayer(socket);
        if (player == nullptr) {
            // After a rejected first message the rest of the read is dropped: the socket is closed, and a
            // later hello in the same batch must not admit it.
            if (!HandleFirstMessage(socket, message, length))
                break;
            continue;
        }
        if (!player->HasPeer())
            continue;
        if (!RelayMessage(player, message, length)) {
            RemovePair(socket, true);
            RefreshPlayerCount();
        }
    }
}

bool Application::HandleFirstMessage(SocketHandle socket, const char* message, std::int32_t length) {
    std::u16string text = Utf8ToUtf16(std::string_view(message, static_cast<std::size_t>(length)));
    std::size_t units = text.find(u'\0');
    if (text[0] > 0x0002 || units < 3 || text[2] != u'0') {
        server->Disconnect(socket);
        return false;
    }
    return AdmitPlayer(socket, std::u16string_view(text).substr(3));
}

bool Application::RelayMessage(Player* player, const char* message, std::int32_t length) {
    SocketHandle peerSocket = player->Peer()->ClientSocket();
    if (!server->Send(peerSocket, message, length))
        return false;
    const Connection* peerConnection = server->FindConnection(peerSocket);
    return peerConnection->PendingLength() <= kMaxPendingOutput;
}

void Application::DropOverflowingClient(SocketHandle socket) {
    if (IsKnownSocket(socket)) {
        RemovePair(socket, false);
        RefreshPlayerCount();
    } else {
        server->RemoveConnection(socket);
    }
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
        WriteLog(DisconnectLine(*player->Name(), players.size() - 1, failed));

    // The attached Players leave the table now and are destroyed by ReleaseAttached below; a partner
    // one of them was paired with would be left holding a dangling peer, so it is removed after them.
    std::vector<std::pair<SocketHandle, Player*>> orphanedPeers;
    for (Player* attached : player->AttachedPlayers()) {
        players.find(attached->ClientSocket())->second.release();
        players.erase(attached->ClientSocket());
        if (attached->HasPeer())
            orphanedPeers.emplace_back(attached->Peer()->ClientSocket(), attached->Peer());
    }
    server->RemoveConnection(player->ClientSocket());
    waitingPool.erase(player);
    player->ReleaseAttached(*server);
    player->Unlink();
    players.erase(player->ClientSocket());

    for (auto [socket, orphan] : orphanedPeers) {
        Player* stillThere = FindPlayer(socket);
        if (stillThere != orphan)
            continue;
        orphan->SetPeer(nullptr);
        RemovePlayer(orphan, false);
    }
}
