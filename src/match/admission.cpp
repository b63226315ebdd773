#include "app/application.h"
#include "match/log_lines.h"

namespace {

// 0x01, 0x08, the server's version 2.0.7.3 as two hex digits per part, and the terminator.
constexpr char kStartMessage[11] = {0x01, 0x08, '0', '2', '0', '0', '0', '7', '0', '3', 0x00};

}  // namespace

bool Application::AdmitPlayer(SocketHandle socket, std::u16string_view helloBody) {
    auto admitted = std::make_unique<Player>(socket, helloBody);
    if (!admitted->Name() || (admitted->IsNoWait() && !admitted->HasAllowList())) {
        ++counters.hellosRejected;
        server->Close(socket, SocketServer::CloseKind::kOrderly);
        return false;
    }
    ++counters.hellosAdmitted;
    Player* newcomer = admitted.get();
    players.Put(socket, std::move(admitted));
    server->MarkAdmitted(socket);
    RefreshPlayerCount();

    if (newcomer->IsNoWait()) {
        for (const std::u16string& name : newcomer->AllowList()) {
            auto [running, end] = attachableRunning.equal_range(name);
            for (; running != end; ++running)
                running->second->Attach(newcomer);
        }
    }
    if (Player* waiting = waitingPool.FirstCompatible(*newcomer)) {
        waitingPool.Erase(waiting);
        return PairPlayers(newcomer, waiting);
    }
    if (!newcomer->IsNoWait())
        waitingPool.Insert(newcomer);
    if (logFile != nullptr)
        WriteLog(ConnectLine(*newcomer->Name(), players.Size()));
    return true;
}

bool Application::PairPlayers(Player* newcomer, Player* waiting) {
    newcomer->SetPeer(waiting);
    waiting->SetPeer(newcomer);
    ++counters.pairsMatched;
    auto pairedAt = std::chrono::system_clock::now();
    newcomer->SetSince(pairedAt);
    waiting->SetSince(pairedAt);
    for (Player* paired : {newcomer, waiting}) {
        if (paired->IsAttachable())
            attachableRunning.emplace(*paired->Name(), paired);
    }
    for (Player* paired : {newcomer, waiting}) {
        server->MarkPaired(paired->ClientSocket());
        server->Send(paired->ClientSocket(), kStartMessage, sizeof kStartMessage);
    }
    if (logFile != nullptr)
        WriteLog(MatchLine(*newcomer->Name(), *waiting->Name()));
    return true;
}

void Application::ForgetRunning(Player* player) {
    auto [running, end] = attachableRunning.equal_range(*player->Name());
    for (; running != end; ++running) {
        if (running->second == player) {
            attachableRunning.erase(running);
            return;
        }
    }
}
