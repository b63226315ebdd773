#pragma once
// The Players waiting for a partner. Only a Player with the same match key can be compatible, and a waiting
// Player with an allow list only with a newcomer it names: so each key's waiters are kept in two sets, those
// without an allow list, and those with one under every name they allow. A newcomer looks at its own key's
// open waiters and at those that name it, merged in ascending order of identity: the Player it finds is the
// one a scan of the whole pool in that order would find, however many waiters allow only others.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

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
    struct KeyWaiters {
        std::set<Player*> open;  // without an allow list
        std::map<std::u16string, std::set<Player*>> byAllowedName;
        std::size_t size = 0;
    };

    std::map<std::uint32_t, KeyWaiters> byKey;
    std::size_t count = 0;
};
