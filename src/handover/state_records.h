#pragma once
// What one program hands to its successor, as plain records: the listening socket, every client connection
// with its buffers, every Player with its hello and its links, the counters and the activity log. The
// descriptors themselves travel beside the bytes; a record names one by its index into that list.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "status/server_counters.h"

struct ConnectionRecord {
    std::uint32_t descriptor = 0;
    std::uint32_t peerIpv4 = 0;
    // Times as ages at the moment the state was taken: the successor's clock need not match ours.
    std::int64_t acceptedAgoMs = 0;
    // Received bytes not handed out yet, and output the socket has not taken yet.
    std::string unread;
    std::string pending;
    bool endsOnNul = false;
    bool admitted = false;
    bool paired = false;
    bool draining = false;
    // A survivor's drain: its relay counts as failed when the output is given up.
    bool settlesRelay = false;
    bool shutDown = false;
    bool peerEnded = false;
    // Flow control: the client is not read while its partner is far behind, and the end of its stream
    // waits behind what it sent before.
    bool readPaused = false;
    bool closeDeferred = false;
    // A drain's deadline counts from the output's last progress, and a message in progress is timed from
    // its start: both kept as the time already spent.
    std::int64_t outputProgressAgoMs = 0;
    std::int64_t partialMessageAgoMs = 0;
};

struct PlayerRecord {
    std::uint32_t descriptor = 0;
    std::uint32_t matchKey = 0;
    std::uint32_t version = 0;
    std::uint32_t reserved = 0;
    std::u16string name;
    std::vector<std::u16string> allowList;
    std::vector<std::u16string> denyList;
    bool noWait = false;
    bool attachable = false;
    bool waiting = false;
    // Wall-clock time, which both programs share.
    std::int64_t sinceNsSinceEpoch = 0;
    std::uint64_t relayedBytes = 0;
    // Players are listed in ascending order of identity; a link names the other by its place in the list.
    std::int32_t peer = -1;
    std::vector<std::uint32_t> attached;
};

struct ServerRecord {
    std::uint32_t listener = 0;
    std::uint16_t port = 0;
    std::uint64_t acceptedCount = 0;
    std::array<std::uint64_t, 4> refusedCounts{};
    std::vector<ConnectionRecord> connections;
};

struct HandoverRecord {
    ServerCounters counters;
    std::int64_t uptimeMs = 0;
    // The activity log's descriptor, with its lock; -1 when the program was not logging.
    std::int32_t logDescriptor = -1;
    ServerRecord server;
    std::vector<PlayerRecord> players;
};

// A state as the successor received it: the records and, in their order, the descriptors they name.
struct HandedOver {
    HandoverRecord record;
    std::vector<int> descriptors;
};
