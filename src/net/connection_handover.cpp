#include <algorithm>
#include <cstring>

#include "net/connection.h"

namespace {

std::int64_t MillisecondsBetween(std::chrono::steady_clock::time_point from,
                                 std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

ConnectionRecord Connection::Capture(std::chrono::steady_clock::time_point now) const {
    ConnectionRecord record;
    record.peerIpv4 = peerIpv4;
    record.acceptedAgoMs = MillisecondsBetween(acceptedAt, now);
    if (receiveBuffer != nullptr)
        record.unread.assign(receiveBuffer.get() + readOffset,
                             static_cast<std::size_t>(receiveLength - readOffset));
    record.unread.append(borrowed, static_cast<std::size_t>(borrowedLength));
    record.pending.reserve(static_cast<std::size_t>(pendingLength));
    for (const OutputBlock& block : output)
        record.pending.append(block.bytes.get() + block.begin,
                              static_cast<std::size_t>(block.end - block.begin));
    record.endsOnNul = endsOnNul;
    record.admitted = admitted;
    record.paired = paired;
    record.draining = draining;
    record.settlesRelay = settlesRelay;
    record.shutDown = shutDown;
    record.peerEnded = peerEnded;
    record.readPaused = readPaused;
    record.closeDeferred = closeDeferred;
    record.outputProgressAgoMs = MillisecondsBetween(lastOutputProgress, now);
    record.partialMessageAgoMs = MillisecondsBetween(partialMessageSince, now);
    return record;
}

std::unique_ptr<Connection> Connection::FromRecord(SocketHandle socket, const ConnectionRecord& record,
                                                   std::chrono::steady_clock::time_point now) {
    auto connection = std::make_unique<Connection>(socket, record.peerIpv4);
    Connection& c = *connection;
    c.acceptedAt = now - std::chrono::milliseconds(record.acceptedAgoMs);
    auto unread = static_cast<std::int32_t>(record.unread.size());
    if (unread > c.receiveCapacity) {
        // Room as a run of reads would have grown it: the next read finds space behind what is held.
        std::int32_t capacity = c.receiveCapacity;
        while (capacity < unread)
            capacity *= 2;
        c.receiveBuffer.reset(new char[capacity]);
        c.Hold(static_cast<std::size_t>(capacity - c.receiveCapacity));
        c.receiveCapacity = capacity;
    }
    std::memcpy(c.receiveBuffer.get(), record.unread.data(), record.unread.size());
    c.receiveLength = unread;
    const char* tail = record.unread.data();
    auto lastNul =
        std::find(std::make_reverse_iterator(tail + unread), std::make_reverse_iterator(tail), '\0');
    c.unterminatedLength = static_cast<std::int32_t>(lastNul - std::make_reverse_iterator(tail + unread));
    c.endsOnNul = record.endsOnNul;
    c.admitted = record.admitted;
    c.paired = record.paired;
    if (record.draining)
        c.StartDrain(record.settlesRelay);
    c.shutDown = record.shutDown;
    c.peerEnded = record.peerEnded;
    c.readPaused = record.readPaused;
    c.closeDeferred = record.closeDeferred;
    if (!record.pending.empty())
        c.Queue(record.pending.data(), static_cast<std::int32_t>(record.pending.size()));
    // After the queueing, which takes its own time: these are the predecessor's.
    c.lastOutputProgress = now - std::chrono::milliseconds(record.outputProgressAgoMs);
    c.partialMessageSince = now - std::chrono::milliseconds(record.partialMessageAgoMs);
    return connection;
}
