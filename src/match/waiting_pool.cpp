#include "match/waiting_pool.h"

#include <functional>

#include "match/player.h"

void WaitingPool::Insert(Player* player) {
    KeyWaiters& waiters = byKey[player->MatchKey()];
    bool added;
    if (!player->HasAllowList()) {
        added = waiters.open.insert(player).second;
    } else {
        added = false;
        for (const std::u16string& name : player->AllowList())
            added |= waiters.byAllowedName[name].insert(player).second;
    }
    waiters.size += added;
    count += added;
}

void WaitingPool::Erase(Player* player) {
    auto key = byKey.find(player->MatchKey());
    if (key == byKey.end())
        return;
    KeyWaiters& waiters = key->second;
    bool erased;
    if (!player->HasAllowList()) {
        erased = waiters.open.erase(player) > 0;
    } else {
        erased = false;
        for (const std::u16string& name : player->AllowList()) {
            auto named = waiters.byAllowedName.find(name);
            if (named == waiters.byAllowedName.end())
                continue;
            erased |= named->second.erase(player) > 0;
            if (named->second.empty())
                waiters.byAllowedName.erase(named);
        }
    }
    waiters.size -= erased;
    count -= erased;
    if (waiters.size == 0)
        byKey.erase(key);
}

Player* WaitingPool::FirstCompatible(const Player& newcomer) const {
    auto key = byKey.find(newcomer.MatchKey());
    if (key == byKey.end())
        return nullptr;
    const KeyWaiters& waiters = key->second;
    static const std::set<Player*> kNone;
    auto named = waiters.byAllowedName.find(*newcomer.Name());
    const std::set<Player*>& naming = named == waiters.byAllowedName.end() ? kNone : named->second;
    // The two sets share no Player; walked together they give the candidates in ascending order.
    auto open = waiters.open.begin(), allowing = naming.begin();
    while (open != waiters.open.end() || allowing != naming.end()) {
        bool takeOpen = allowing == naming.end() ||
                        (open != waiters.open.end() && std::less<Player*>()(*open, *allowing));
        Player* candidate = takeOpen ? *open++ : *allowing++;
        if (candidate->IsCompatible(newcomer))
            return candidate;
    }
    return nullptr;
}

std::set<Player*> WaitingPool::All() const {
    std::set<Player*> all;
    for (const auto& [key, waiters] : byKey) {
        all.insert(waiters.open.begin(), waiters.open.end());
        for (const auto& [name, players] : waiters.byAllowedName)
            all.insert(players.begin(), players.end());
    }
    return all;
}

void WaitingPool::clear() {
    byKey.clear();
    count = 0;
}
