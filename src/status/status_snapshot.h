#pragma once
// The server as the status command and the metrics show it, copied out at one moment so that what is
// formatted and sent later never reaches into live state.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/socket_server.h"
#include "status/server_counters.h"

struct PlayerView {
    std::u16string name;
    std::uint32_t matchKey = 0;
    std::uint32_t version = 0;
    std::uint32_t ipv4 = 0;  // network byte order; 0 when unknown
    // Waiting: since it was admitted; paired: since the pairing.
    std::chrono::system_clock::time_point since;
    // Paired: bytes relayed from this Player to its peer, and bytes queued for this Player not sent yet.
    std::uint64_t bytesSent = 0;
    std::uint64_t outputPending = 0;
    // Paired: not read at the moment, since its peer is far behind (flow control).
    bool heldBack = false;
};

struct PairView {
    PlayerView first;
    PlayerView second;
};

// A Player that asked not to wait and was attached to a running Player its allow list names.
struct AttachedView {
    PlayerView player;
    std::u16string attachedTo;
};

// What players are given to reach the server, as the panel shows it: all empty until it listens.
struct AdvertisedView {
    std::u16string host;
    // The plain address text when the settings ask for it (IsShowIP), else the address token.
    std::u16string address;
    std::u16string token;
    std::uint16_t port = 0;
};

// The metrics need counts alone; the status command's table and JSON list every Player.
enum class SnapshotDetail { kCountsOnly, kEveryPlayer };

struct StatusSnapshot {
    // Empty when only the counts were taken.
    std::vector<PlayerView> waiting;
    std::vector<PairView> pairs;
    std::vector<AttachedView> attached;

    std::size_t connections = 0;
    std::size_t players = 0;
    // Kept as things happen, so that they cost no walk over the Players.
    std::size_t waitingPlayers = 0;
    std::size_t relayingPairs = 0;
    // Paired clients not read at the moment, their peer being far behind.
    std::size_t heldBack = 0;
    ServerCounters counters;
    std::uint64_t connectionsAccepted = 0;
    // By the SocketServer's refusal reason, in its order.
    std::array<std::uint64_t, SocketServer::kRefusalKinds> connectionsRefused{};
    std::uint64_t bytesHeld = 0;
    std::optional<std::uint64_t> bytesBudget;
    // Filled by the platform that knows it; absent where it does not.
    std::optional<std::uint64_t> descriptors;

    AdvertisedView advertised;
    std::chrono::system_clock::time_point takenAt;
    std::chrono::seconds uptime{0};
};
