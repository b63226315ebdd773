#pragma once
// The send and receive buffers of one accepted socket, and the wire framing: a message is a run of bytes
// ended by one NUL, and messages are handed out only while everything received so far ends on a NUL.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/socket.h"

class Connection {
  public:
    explicit Connection(SocketHandle socket, std::uint32_t peerIpv4 = 0);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the bytes, queueing what the socket does not take behind what already waits. With nothing
    // waiting they go straight from the caller's buffer: a relayed run is never copied when the peer keeps
    // up.
    bool QueueAndSend(const char* data, std::int32_t length);
    // One send attempt of the pending bytes; false only for a send error other than "would block".
    bool SendPending();
    // Reads what the socket has into the receive buffer; true when data is held and its last byte is a NUL.
    // Stops early, with false, once the client breaks a bound (see Overflowed).
    // Once kReadBudget bytes were read in one call, or are held without having been handed out, it reads no
    // further than the end of the message in progress and stops at that boundary with MorePending set: one
    // fast sender cannot hold the thread or grow the buffer without end, and what it sent goes out first.
    bool ReceiveAvailable();
    bool MorePending() const { return morePending; }
    // The next message (its NUL included) as a pointer into the receive buffer, or -1 when none is left.
    std::int32_t NextMessage(const char** message);
    // Every complete message held, as one run into the receive buffer, or -1 when none is left.
    std::int32_t NextMessages(const char** messages);

    // Bytes held that have not been handed out as messages.
    std::int32_t UnreadLength() const { return receiveLength - readOffset; }
    // Bytes queued that the socket has not taken yet.
    std::int32_t PendingLength() const { return pendingLength; }
    // The blocks the pending bytes are kept in.
    std::size_t PendingBlocks() const { return output.size(); }

    // The client is misbehaving and gets closed: it sent more than kMaxUnterminated bytes without a NUL, or
    // more than kMaxBeforeHello bytes before its hello was admitted.
    bool Overflowed() const { return overflowed; }

    // The hello was admitted: from now on the client may send messages of any allowed size.
    void MarkAdmitted() { admitted = true; }
    bool Admitted() const { return admitted; }

    static constexpr std::int32_t kMaxUnterminated = 1 << 20;
    static constexpr std::int32_t kMaxBeforeHello = 64 * 1024;
    static constexpr std::int32_t kReadBudget = 64 * 1024;
    // One read's budget is what bounds a client before its hello.
    static_assert(kMaxBeforeHello <= kReadBudget);

    // The client's IPv4 address in network byte order; 0 when unknown.
    std::uint32_t PeerIpv4() const { return peerIpv4; }
    std::chrono::steady_clock::time_point AcceptedAt() const { return acceptedAt; }
    std::int32_t ReadOffset() const { return readOffset; }
    std::int32_t ReceiveLength() const { return receiveLength; }
    std::int32_t ReceiveCapacity() const { return receiveCapacity; }

    // Pending output is kept in blocks of at most this size: queueing never moves what already waits, so a
    // peer that falls behind costs a copy of each byte once, however much piles up.
    static constexpr std::int32_t kOutputBlock = 64 * 1024;

  private:
    static constexpr std::int32_t kInitialCapacity = 1024;
    // A receive buffer grown past this for a large message goes back to the initial size once it is empty.
    static constexpr std::int32_t kKeptCapacity = 256 * 1024;

    struct OutputBlock {
        std::unique_ptr<char[]> bytes;
        std::int32_t capacity;
        std::int32_t begin;  // the first byte not sent yet
        std::int32_t end;
    };

    void Queue(const char* data, std::int32_t length);
    // Drops the bytes already handed out; an emptied buffer that grew large is given back.
    void ReleaseHandedOut();
    void MakeReceiveRoom();

    SocketHandle socket;
    std::uint32_t peerIpv4;
    std::chrono::steady_clock::time_point acceptedAt;
    std::deque<OutputBlock> output;
    std::int32_t pendingLength = 0;
    std::unique_ptr<char[]> receiveBuffer;
    std::int32_t readOffset = 0;
    std::int32_t receiveLength = 0;
    std::int32_t receiveCapacity = kInitialCapacity;
    // Bytes held after the last NUL: the message still being received.
    std::int32_t unterminatedLength = 0;
    bool endsOnNul = false;
    bool morePending = false;
    bool overflowed = false;
    bool admitted = false;
};
