#pragma once
// What the server has done since it started, for the status command and the metrics. Only the GUI thread
// writes them, so each is a plain integer: an increment on the relay path costs nothing anyone could
// measure. The accept thread keeps its own counts in the SocketServer.

#include <cstdint>

struct ServerCounters {
    std::uint64_t hellosAdmitted = 0;
    std::uint64_t hellosRejected = 0;
    std::uint64_t pairsMatched = 0;
    // A client of the pair closed or reset its connection.
    std::uint64_t relaysEndedNormally = 0;
    // Sending to a client failed, or it let more output pile up than it may.
    std::uint64_t relaysFailed = 0;
    // The server closed the pair: a client broke a bound, or the Player it was attached to left.
    std::uint64_t relaysDropped = 0;
    std::uint64_t bytesRelayed = 0;
};
