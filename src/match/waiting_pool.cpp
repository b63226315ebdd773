#include "match/waiting_pool.h"

#include "match/player.h"

void WaitingPool::Insert(Player* player) {
    count += byKey[player->MatchKey()].insert(player).second;
}

void WaitingPool::Erase(Player* player) {
    auto key = byKey.find(player->MatchKey());
    if (key == byKey.end())
        return;
    count -= key->second.erase(player);
    if (key->second.empty())
        byKey.erase(key);
}

Player* WaitingPool::FirstCompatible(const Player& newcomer) const {
    auto key = byKey.find(newcomer.MatchKey());
    if (key == byKey.end())
        return nullptr;
    for (Player* waiting : key->second) {
        if (waiting->IsCompatible(newcomer))
            return waiting;
    }
    return nullptr;
}

std::set<Player*> WaitingPool::All() const {
    std::set<Player*> all;
    for (const auto& [key, players] : byKey)
        all.insert(players.begin(), players.end());
    return all;
}

void WaitingPool::clear() {
    byKey.clear();
    count = 0;
}
