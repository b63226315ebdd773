// The Application's side of the hand-over: what it holds, as records, and the same taken over by a new
// program. Identity is a Player's address, and the waiting pool, the attached sets and so the choice of a
// partner go by its order: the successor makes its Players first and gives each record the Player of its
// place in that order.

#include <algorithm>
#include <functional>
#include <map>

#include "app/application.h"

HandoverRecord Application::CaptureForHandover(std::vector<int>& descriptors) {
    server->PauseAcceptingForHandover();
    server->Lock();
    HandoverRecord record;
    record.counters = counters;
    record.uptimeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt)
            .count();
    if (logFile != nullptr) {
        record.logDescriptor = static_cast<std::int32_t>(descriptors.size());
        descriptors.push_back(LogFileDescriptor(logFile));
    }
    std::size_t firstConnection = descriptors.size();
    record.server = server->Capture(descriptors);
    std::map<SocketHandle, std::uint32_t> descriptorOf;
    for (std::size_t i = firstConnection; i < descriptors.size(); ++i)
        descriptorOf[static_cast<SocketHandle>(descriptors[i])] = static_cast<std::uint32_t>(i);

    std::vector<Player*> ordered;
    for (SocketHandle socket : players.Sockets())
        ordered.push_back(players.Find(socket));
    std::sort(ordered.begin(), ordered.end(), std::less<Player*>());
    std::map<const Player*, std::uint32_t> place;
    for (std::size_t i = 0; i < ordered.size(); ++i)
        place[ordered[i]] = static_cast<std::uint32_t>(i);
    std::set<Player*> waiting = waitingPool.All();
    for (Player* player : ordered) {
        PlayerRecord taken = player->Capture();
        taken.descriptor = descriptorOf.at(player->ClientSocket());
        taken.waiting = waiting.count(player) > 0;
        taken.peer = player->HasPeer() ? static_cast<std::int32_t>(place.at(player->Peer())) : -1;
        for (Player* attached : player->AttachedPlayers())
            taken.attached.push_back(place.at(attached));
        record.players.push_back(std::move(taken));
    }
    server->Unlock();
    return record;
}

void Application::Relinquish() {
    server->Relinquish();
    if (logFile != nullptr) {
        // The successor's descriptor holds the lock on the same open file: closing ours leaves it there.
        CloseLogFile(logFile);
        logFile = nullptr;
    }
    players.Clear();
    waitingPool.clear();
    attachableRunning.clear();
}

void Application::ResumeServing() {
    server->ResumeAccepting();
}

void Application::TakeOverClients() {
    if (predecessor == nullptr || server == nullptr || listeningFailed)
        return;
    const HandedOver& state = *predecessor;
    const HandoverRecord& record = state.record;
    if (record.logDescriptor >= 0) {
        logFile = LogFileFromDescriptor(state.descriptors[static_cast<std::size_t>(record.logDescriptor)]);
        SettingsReport report;
        if (!CheckedSettings(*settingsPath, report).Truth(u"General", u"Logging"))
            StopActivityLog();
    }
    counters = record.counters;
    startedAt = std::chrono::steady_clock::now() - std::chrono::milliseconds(record.uptimeMs);
    server->Lock();
    server->TakeOverConnections(record.server, state.descriptors);

    std::vector<std::unique_ptr<Player>> made;
    for (std::size_t i = 0; i < record.players.size(); ++i)
        made.push_back(std::make_unique<Player>(kNoSocket, u""));
    std::sort(made.begin(), made.end(),
              [](const auto& a, const auto& b) { return std::less<Player*>()(a.get(), b.get()); });
    for (std::size_t i = 0; i < made.size(); ++i) {
        const PlayerRecord& taken = record.players[i];
        made[i]->Restore(static_cast<SocketHandle>(state.descriptors[taken.descriptor]), taken);
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        const PlayerRecord& taken = record.players[i];
        Player* player = made[i].get();
        if (taken.peer >= 0) {
            player->SetPeer(made[static_cast<std::size_t>(taken.peer)].get());
            if (player->IsAttachable())
                attachableRunning.emplace(*player->Name(), player);
        }
        for (std::uint32_t attached : taken.attached)
            player->Attach(made[attached].get());
        if (taken.waiting)
            waitingPool.Insert(player);
    }
    for (std::unique_ptr<Player>& player : made) {
        SocketHandle socket = player->ClientSocket();
        players.Put(socket, std::move(player));
    }
    server->Unlock();
    RefreshPlayerCount();
    predecessor = nullptr;
}
