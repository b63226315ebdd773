/*
 * Copies the Application's counters, advertised address and Player lists into one StatusSnapshot,
 * so that formatting later works from a copy and not from live state. The Application's own counts
 * are copied without the server's lock. The SocketServer's figures and every per-Player view are
 * read between Lock and Unlock, and ViewOf adds a Player's connection details when its connection
 * is found.
 */
#include <algorithm>

#include "app/application.h"

namespace {

// A null connection leaves ipv4 at 0, outputPending at 0 and heldBack false. A Player with no name
// gets an empty one.
PlayerView ViewOf(const Player& player, const Connection* connection) {
    PlayerView view;
    view.name = player.Name().value_or(u"");
    view.matchKey = player.MatchKey();
    view.version = player.Version();
    view.since = player.Since();
    view.bytesSent = player.RelayedBytes();
    if (connection != nullptr) {
        view.ipv4 = connection->PeerIpv4();
        view.outputPending = static_cast<std::uint64_t>(connection->PendingLength());
        view.heldBack = connection->ReadingPaused();
    }
    return view;
}

}  // namespace

StatusSnapshot Application::TakeStatusSnapshot(SnapshotDetail detail) {
    StatusSnapshot snapshot;
    snapshot.takenAt = std::chrono::system_clock::now();
    // Uptime uses the steady clock, so changing the wall clock does not move it. takenAt is
    // wall-clock time.
    snapshot.uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt);
    snapshot.counters = counters;
    snapshot.advertised.host = advertisedHost;
    // Before a port is known, only the host is copied; address and token stay empty.
    if (advertised.port != 0) {
        snapshot.advertised.port = advertised.port;
        // The copy buffer holds what the Copy command gives players: the token, unless the plain address
        // is shown.
        if (showPlainAddress)
            snapshot.advertised.address = advertised.text;
        else
            snapshot.advertised.token = copyBuffer;
    }
    snapshot.players = players.Size();
    snapshot.waitingPlayers = waitingPool.size();
    // Every pair that ended was counted once by how it ended.
    snapshot.relayingPairs = static_cast<std::size_t>(counters.pairsMatched - counters.relaysEndedNormally -
                                                      counters.relaysFailed - counters.relaysDropped);
    // Without a SocketServer, the connection figures stay zero and the lists stay empty, whatever
    // detail was asked for.
    if (server == nullptr)
        return snapshot;

    // The accept thread enters connections under the lock; it waits only while the copy is made.
    server->Lock();
    snapshot.connections = server->ConnectionCount();
    snapshot.bytesHeld = server->BytesHeldForClients();
    snapshot.bytesBudget = server->ClientMemoryBudget();
    snapshot.heldBack = server->PausedCount();
    snapshot.connectionsAccepted = server->AcceptedCount();
    for (std::size_t reason = 0; reason < SocketServer::kRefusalKinds; ++reason)
        snapshot.connectionsRefused[reason] =
            server->RefusedCount(static_cast<SocketServer::Refusal>(reason));
    // Every return after Lock must call Unlock first; an early return added here would leave the
    // lock held.
    if (detail == SnapshotDetail::kCountsOnly) {
        server->Unlock();
        return snapshot;
    }
    for (Player* waiting : waitingPool.All())
        snapshot.waiting.push_back(ViewOf(*waiting, server->FindConnection(waiting->ClientSocket())));
    // Longest waiting first: the pool's own order is by identity, which says nothing to a person.
    std::stable_sort(snapshot.waiting.begin(), snapshot.waiting.end(),
                     [](const PlayerView& a, const PlayerView& b) { return a.since < b.since; });
    for (SocketHandle socket : players.Sockets()) {
        Player* player = players.Find(socket);
        Player* peer = player->Peer();
        // Both Players of a pair are visited, but only the one with the lower socket adds the
        // pair. So sockets 7 and 12 give one entry, made while visiting 7.
        if (peer != nullptr && socket < peer->ClientSocket()) {
            snapshot.pairs.push_back({ViewOf(*player, server->FindConnection(socket)),
                                      ViewOf(*peer, server->FindConnection(peer->ClientSocket()))});
        }
        // Each attached Player is listed under the name of the Player it joined, or an empty name
        // when that Player has none.
        for (Player* attached : player->AttachedPlayers()) {
            snapshot.attached.push_back({ViewOf(*attached, server->FindConnection(attached->ClientSocket())),
                                         player->Name().value_or(u"")});
        }
    }
    server->Unlock();
    return snapshot;
}
