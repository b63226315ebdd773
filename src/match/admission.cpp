#include "app/application.h"
#include "match/log_lines.h"

namespace {

// 0x01, 0x08, the server's version 2.0.7.3 as two hex digits per part, and the terminator.
constexpr char kStartMessage[11] = {0x01, 0x08, '0', '2', '0', '0', '0', '7', '0', '3', 0x00};

}  // namespace

bool Application::AdmitPlayer(SocketHandle socket, std::u16string_view helloBody) {
    auto admitted = std::make_unique<Player>(socket, helloBody);
    if (!admitted->Name() || (admitted->IsNoWait() && !admitted->HasAllowList())) {
        server->Disconnect(socket);
        return false;
    }
    Player* newcomer = admitted.get();
    players[socket] = std::move(admitted);
    RefreshPlayerCount();

    if (newcomer->IsNoWait()) {
        for (auto& [clientSocket, running] : players) {
            if (running->HasPeer() && running->IsAttachable() && newcomer->AllowsName(*running->Name())) {
                running->Attach(newcomer);
            }
        }
    }
    for (Player* waiting : waitingPool) {
        if (waiting->IsCompatible(*newcomer)) {
            waitingPool.erase(waiting);
            return PairPlayers(newcomer, waiting);
        }
    }
    if (!newcomer->IsNoWait())
        waitingPool.insert(newcomer);
    if (logFile != nullptr)
        WriteLog(ConnectLine(*newcomer->Name(), players.size()));
    return true;
}

bool Application::PairPlayers(Player* newcomer, Player* waiting) {
    newcomer->SetPeer(waiting);
    waiting->SetPeer(newcomer);
    server->Send(newcomer->ClientSocket(), kStartMessage, sizeof kStartMessage);
    server->Send(waiting->ClientSocket(), kStartMessage, sizeof kStartMessage);
    if (logFile != nullptr)
        WriteLog(MatchLine(*newcomer->Name(), *waiting->Name()));
    return true;
}
