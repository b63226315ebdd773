#pragma once
// One admitted client: what its hello said, and the pairing state the matchmaking keeps on it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "handover/state_records.h"
#include "platform/socket.h"

class SocketServer;

class Player {
  public:
    // Builds the record and parses the hello body; a body that does not parse leaves the name absent.
    Player(SocketHandle socket, std::u16string_view helloBody);
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool ParseHello(std::u16string_view body);

    // A count character carries its number plus one; -1 when it is 0 or above a given limit (limit > 0).
    static int DecodeCount(char16_t unit, int limit);
    // Eight units read as an unsigned hex number; 0 when position + 8 is not inside the body.
    static std::uint32_t ReadHexField(std::u16string_view body, std::size_t position, std::size_t length);

    const std::optional<std::u16string>& Name() const { return name; }
    std::uint32_t MatchKey() const { return matchKey; }
    std::uint32_t Version() const { return version; }
    SocketHandle ClientSocket() const { return clientSocket; }
    Player* Peer() const { return peer; }
    // The peer's socket, kept beside the pointer: relaying a message then needs nothing of the peer's record.
    SocketHandle PeerSocket() const { return peerSocket; }
    void SetPeer(Player* other) {
        peer = other;
        peerSocket = other == nullptr ? kNoSocket : other->clientSocket;
    }
    bool HasPeer() const { return peer != nullptr; }
    bool HasAllowList() const { return !allowList.empty(); }
    bool IsNoWait() const { return noWait; }
    bool IsAttachable() const { return attachable; }
    std::set<Player*>& AttachedPlayers() { return attached; }
    const std::vector<std::u16string>& AllowList() const { return allowList; }
    const std::vector<std::u16string>& DenyList() const { return denyList; }

    // When the Player was admitted, and from its pairing on, when it was paired: the status view shows it.
    std::chrono::system_clock::time_point Since() const { return since; }
    void SetSince(std::chrono::system_clock::time_point time) { since = time; }
    // Bytes relayed from this Player to its peer.
    std::uint64_t RelayedBytes() const { return relayedBytes; }
    void CountRelayed(std::int32_t length) { relayedBytes += static_cast<std::uint64_t>(length); }

    bool AllowsName(std::u16string_view other) const;
    bool DeniesName(std::u16string_view other) const;
    bool IsCompatible(const Player& other) const;
    void Attach(Player* other);
    // Closes the connections of the attached Players and destroys them, then empties the set.
    void ReleaseAttached(SocketServer& server);
    // Leaves every attached set on either side, so that no Player reaches this one once it is destroyed.
    void Unlink();

    // The hand-over (match/player_handover.cpp): what the hello said and the relay's count, as a record, and
    // the same set again on a Player of the successor. The links between Players are the Application's.
    PlayerRecord Capture() const;
    void Restore(SocketHandle socket, const PlayerRecord& record);

  private:
    bool ReadList(std::u16string_view body, std::size_t length, std::size_t& position, int entries,
                  std::vector<std::u16string>& list);

    // What relaying a message reads and writes comes first, in the first 64 bytes.
    SocketHandle clientSocket;
    Player* peer = nullptr;
    SocketHandle peerSocket = kNoSocket;
    std::uint64_t relayedBytes = 0;
    std::uint32_t matchKey = 0;
    std::uint32_t version = 0;
    std::uint32_t reserved = 0;
    std::optional<std::u16string> name;
    std::vector<std::u16string> allowList;
    std::vector<std::u16string> denyList;
    // Ordered by the attached Player's address, the order in which a removal drops them.
    std::set<Player*> attached;
    // The Players whose attached sets hold this one.
    std::set<Player*> attachedTo;
    std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
    bool noWait = false;
    bool attachable = false;
};
