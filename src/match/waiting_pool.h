#pragma once
// The Players waiting for a partner. Only a Player with the same match key can be compatible, so the pool is
// kept by key and a newcomer looks at its own key's waiters alone, in ascending order of identity: the
// Player it finds is the one a scan of the whole pool in that order would find.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

class Player;

class WaitingPool {
  public:
    void Insert(Player* player);
    void Erase(Player* player);
    // The first waiting Player, in ascending order of identity, that is compatible with the newcomer.
    Player* FirstCompatible(const Player& newcomer) const;

    bool empty() const { return byKey.empty(); }
    std::size_t size() const { return count; }
    // Every waiting Player, in ascending order of identity.
    std::set<Player*> All() const;
    void clear();

  private:
    std::map<std::uint32_t, std::set<Player*>> byKey;
    std::size_t count = 0;
};
