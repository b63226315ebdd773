#pragma once
// The send and receive buffers of one accepted socket, and the wire framing: a message is a run of bytes
// ended by one NUL, and messages are handed out only while everything received so far ends on a NUL.

#include <cstdint>
#include <memory>

#include "platform/socket.h"

class Connection {
  public:
    explicit Connection(SocketHandle socket);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Appends the bytes to the pending output and makes one attempt to send.
    bool QueueAndSend(const char* data, std::int32_t length);
    // One send attempt of the pending bytes; false only for a send error other than "would block".
    bool SendPending();
    // Reads what the socket has into the receive buffer; true when data is held and its last byte is a NUL.
    // Stops early, with false, once the bytes after the last NUL pass kMaxUnterminated (see Overflowed).
    // Once kReadBudget bytes were read in one call, or are held without having been handed out, it reads no
    // further than the end of the message in progress and stops at that boundary with MorePending set: one
    // fast sender cannot hold the thread or grow the buffer without end, and what it sent goes out first.
    bool ReceiveAvailable();
    bool MorePending() const { return morePending; }
    // The next message (its NUL included) as a pointer into the receive buffer, or -1 when none is left.
    std::int32_t NextMessage(const char** message);

    // Bytes held that have not been handed out as messages.
    std::int32_t UnreadLength() const { return receiveLength - readOffset; }
    // Bytes queued that the socket has not taken yet.
    std::int32_t PendingLength() const { return sendLength - sendOffset; }

    // The client sent more than kMaxUnterminated bytes without a NUL: it is misbehaving and gets closed.
    bool Overflowed() const { return unterminatedLength > kMaxUnterminated; }

    static constexpr std::int32_t kMaxUnterminated = 1 << 20;
    static constexpr std::int32_t kReadBudget = 256 * 1024;

    SocketHandle Socket() const { return socket; }
    // Set once the socket was closed while the entry stays, its data still readable: the number may belong
    // to another descriptor by now, so nothing closes it again.
    bool SocketClosed() const { return socketClosed; }
    void MarkSocketClosed() { socketClosed = true; }
    std::int32_t SendOffset() const { return sendOffset; }
    std::int32_t SendLength() const { return sendLength; }
    std::int32_t SendCapacity() const { return sendCapacity; }
    std::int32_t ReadOffset() const { return readOffset; }
    std::int32_t ReceiveLength() const { return receiveLength; }
    std::int32_t ReceiveCapacity() const { return receiveCapacity; }

  private:
    static constexpr std::int32_t kInitialCapacity = 1024;
    // Past this many bytes to hold, the send buffer grows to twice what it holds rather than by the message.
    static constexpr std::int32_t kDoublingFrom = 8 * 1024;
    static constexpr std::int32_t kReceiveGrowth = 1024;

    SocketHandle socket;
    std::unique_ptr<char[]> sendBuffer;
    std::unique_ptr<char[]> receiveBuffer;
    std::int32_t sendOffset = 0;
    std::int32_t sendLength = 0;
    std::int32_t sendCapacity = kInitialCapacity;
    std::int32_t readOffset = 0;
    std::int32_t receiveLength = 0;
    std::int32_t receiveCapacity = kInitialCapacity;
    // Bytes held after the last NUL: the message still being received.
    std::int32_t unterminatedLength = 0;
    bool morePending = false;
    bool socketClosed = false;
};
