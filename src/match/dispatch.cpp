#include "app/application.h"
#include "match/log_lines.h"
#include "net/client_limits.h"
#include "platform/text.h"

void Application::OnSocketEvent(SocketHandle socket, int event) {
    switch (event) {
        case kSocketRead:
            server->Lock();
            ReadMessages(socket);
            // Only a read makes the server hold more: one comparison here keeps the budget.
            if (server->OverMemoryBudget())
                ShedLargestHolders();
            server->Unlock();
            break;
        case kSocketWrite:
            server->Lock();
            server->Flush(socket);
            ResumeHeldBackSender(socket);
            server->Unlock();
            break;
        case kSocketClose:
            server->Lock();
            if (server->ReadingPaused(socket)) {
                // Everything the client sent before its end of the stream goes first, once it is read again.
                server->DeferClose(socket);
                server->Unlock();
            } else if (IsKnownSocket(socket)) {
                ReadBeforeClose(socket);
                if (server->ReadingPaused(socket)) {
                    server->DeferClose(socket);
                    server->Unlock();
                    break;
                }
                EndPair(socket, PairEnd::kLeft);
                if (server->OverMemoryBudget())
                    ShedLargestHolders();
                server->Unlock();
                RefreshPlayerCount();
            } else {
                // A client that leaves before its hello was admitted must not keep its descriptor open; one
                // that is still owed output gets it first.
                server->PeerClosed(socket);
                server->Unlock();
            }
            break;
        default:
            break;
    }
}

namespace {

// What relaying reads of a connection and of a Player is in its first 64 bytes, which the allocator's
// 16-byte alignment spreads over at most two cache lines: the first byte's and the last one's. Aligning the
// classes to a line instead made every allocation dearer (matching fell by a tenth) and each client larger.
// Inline, in a function that does more: the compiler drops a call whose only effect is a prefetch.
inline void PrefetchFirstBytes(const void* record) {
    if (record == nullptr)
        return;
    __builtin_prefetch(record);
    __builtin_prefetch(static_cast<const char*>(record) + 63);
}

}  // namespace

void Application::PrepareSocketEvents(SocketHandle next, SocketHandle afterNext) {
    server->Lock();
    // The Player of the next event was asked for one event ago: its peer's socket is at hand.
    if (const Player* player = players.Find(next))
        PrefetchFirstBytes(server->HeldConnection(player->PeerSocket()));
    PrefetchFirstBytes(server->HeldConnection(afterNext));
    PrefetchFirstBytes(players.Find(afterNext));
    server->Unlock();
}

// Everything the client sent before it closed goes to its partner first. Windows posts the close as soon
// as the end of the stream arrives, possibly ahead of reads still due; the Linux loop holds it behind them,
// and this finds nothing more.
void Application::ReadBeforeClose(SocketHandle socket) {
    const Connection* connection = nullptr;
    do {
        ReadMessages(socket);
        connection = server->FindConnection(socket);
    } while (connection != nullptr && connection->MorePending() && !connection->ReadingPaused() &&
             IsKnownSocket(socket));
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
        EndPair(socket, PairEnd::kFailed);
        RefreshPlayerCount();
    } else if (server->PendingOutputLength(player->PeerSocket()) > client_limits::kPauseAbove) {
        server->PauseReading(socket);
    }
}

// The partner has taken enough of what waited for it: the sender held back for it is read again.
void Application::ResumeHeldBackSender(SocketHandle socket) {
    if (server->PendingOutputLength(socket) >= client_limits::kResumeBelow)
        return;
    Player* player = FindPlayer(socket);
    if (player != nullptr && player->HasPeer())
        server->ResumeReading(player->PeerSocket());
}

bool Application::HandleFirstMessage(SocketHandle socket, const char* message, std::int32_t length) {
    std::u16string text = Utf8ToUtf16(std::string_view(message, static_cast<std::size_t>(length)));
    std::size_t units = text.find(u'\0');
    if (text[0] > 0x0002 || units < 3 || text[2] != u'0') {
        ++counters.hellosRejected;
        server->Close(socket, SocketServer::CloseKind::kOrderly);
        return false;
    }
    return AdmitPlayer(socket, std::u16string_view(text).substr(3));
}

bool Application::RelayMessages(Player* player, const char* messages, std::int32_t length) {
    if (!server->Send(player->PeerSocket(), messages, length))
        return false;
    counters.bytesRelayed += static_cast<std::uint64_t>(length);
    player->CountRelayed(length);
    return true;
}

void Application::DropOverflowingClient(SocketHandle socket) {
    if (IsKnownSocket(socket)) {
        EndPair(socket, PairEnd::kOverflowed);
        RefreshPlayerCount();
    } else {
        server->Close(socket, SocketServer::CloseKind::kOrderly);
    }
}

void Application::EndPair(SocketHandle socket, PairEnd end) {
    Player* player = FindPlayer(socket);
    if (player != nullptr && player->HasPeer()) {
        std::uint64_t& ended = end == PairEnd::kLeft ? counters.relaysEndedNormally
                               : end == PairEnd::kFailed ? counters.relaysFailed
                                                          : counters.relaysDropped;
        ++ended;
    }
    RemovePair(socket, end);
}

// Clients that hold much and relay nothing go first: a waiting client's held input, a reader that takes
// nothing, a drain. Healthy pairs hold little and are reached last. Each loses what was held for it, so
// each is reset.
void Application::ShedLargestHolders() {
    bool playersLeft = false;
    while (server->OverMemoryBudget()) {
        SocketHandle largest = server->ShedCandidate();
        if (largest == kNoSocket)
            break;
        Player* player = FindPlayer(largest);
        if (player != nullptr && player->HasPeer()) {
            EndPair(largest, PairEnd::kFailed);
        } else if (player != nullptr) {
            RemovePlayer(player, false, Farewell::kReset);
        } else {
            const Connection* connection = server->FindConnection(largest);
            if (connection->SettlesRelay() && connection->PendingLength() > 0)
                CountDrainsGivenUp(1);
            server->Close(largest, SocketServer::CloseKind::kReset);
        }
        playersLeft = playersLeft || player != nullptr;
    }
    if (playersLeft)
        RefreshPlayerCount();
}

// The relay ended normally as far as its Players went, but the output owed to the survivor never arrived.
void Application::CountDrainsGivenUp(std::size_t drains) {
    std::uint64_t moved = std::min<std::uint64_t>(drains, counters.relaysEndedNormally);
    counters.relaysEndedNormally -= moved;
    counters.relaysFailed += moved;
}

// A pair that ends in order delivers what each side is owed: the survivor's output, and the leaver's too,
// since a client that ends only its sending side still reads. A failed relay throws output away: both
// are reset.
void Application::RemovePair(SocketHandle socket, PairEnd end) {
    bool failed = end == PairEnd::kFailed;
    Farewell farewell = end == PairEnd::kLeft ? Farewell::kDrain
                        : failed              ? Farewell::kReset
                                              : Farewell::kClose;
    Player* player = FindPlayer(socket);
    if (player != nullptr && player->HasPeer())
        RemovePlayer(player->Peer(), failed, farewell);
    // Looked up again: removing the peer may already have dropped this Player as an attached one.
    RemovePlayer(FindPlayer(socket), failed, end == PairEnd::kLeft ? Farewell::kLeave : farewell);
}

void Application::RemovePlayer(Player* player, bool failed, Farewell farewell) {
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
    switch (farewell) {
        case Farewell::kClose:
            server->Close(player->ClientSocket(), SocketServer::CloseKind::kOrderly);
            break;
        case Farewell::kReset:
            server->Close(player->ClientSocket(), SocketServer::CloseKind::kReset);
            break;
        case Farewell::kDrain:
            server->Drain(player->ClientSocket());
            break;
        case Farewell::kLeave:
            server->DrainLeaver(player->ClientSocket());
            break;
    }
    waitingPool.Erase(player);
    ForgetRunning(player);
    player->ReleaseAttached(*server);
    player->Unlink();
    players.Take(player->ClientSocket());

    for (auto [socket, orphan] : orphanedPeers) {
        Player* stillThere = FindPlayer(socket);
        if (stillThere != orphan)
            continue;
        orphan->SetPeer(nullptr);
        ++counters.relaysDropped;
        RemovePlayer(orphan, false, Farewell::kClose);
    }
}
