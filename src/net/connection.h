#pragma once
// The send and receive buffers of one accepted socket, and the wire framing: a message is a run of bytes
// ended by one NUL, and messages are handed out only while everything received so far ends on a NUL.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "handover/state_records.h"
#include "net/client_limits.h"
#include "net/client_memory.h"
#include "platform/socket.h"

class Connection {
  public:
    explicit Connection(SocketHandle socket, std::uint32_t peerIpv4 = 0);
    ~Connection();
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
    // Once client_limits::kReadBudget bytes were read in one call, or are held without having been handed
    // out, it reads no further than the end of the message in progress and stops at that boundary with
    // MorePending set: one fast sender cannot hold the thread or grow the buffer without end, and what it
    // sent goes out first.
    // With a scratch buffer of at least kReadBudget bytes, shared by the connections of one server: while
    // nothing is held, a read lands there, and when it ends on a NUL its messages are handed out from there
    // (borrowed) without being copied. The data stays in the processor's cache from one read to the next,
    // where a connection's own buffer is usually cold. Before the scratch buffer is read into for another
    // connection, a borrowed run not handed out yet must be copied (KeepOwnCopy).
    bool ReceiveAvailable(char* scratch = nullptr);
    // Moves a borrowed run that was not handed out into the connection's own buffer.
    void KeepOwnCopy();
    bool HoldsBorrowed() const { return borrowedLength > 0; }
    bool MorePending() const { return morePending; }
    // The next message (its NUL included) as a pointer into the receive buffer (or the scratch buffer it was
    // borrowed from), or -1 when none is left.
    std::int32_t NextMessage(const char** message);
    // Every complete message held, as one run into the receive buffer, or -1 when none is left.
    std::int32_t NextMessages(const char** messages);

    // Bytes held that have not been handed out as messages.
    std::int32_t UnreadLength() const { return receiveLength - readOffset + borrowedLength; }
    // Bytes queued that the socket has not taken yet.
    std::int32_t PendingLength() const { return pendingLength; }
    // The blocks the pending bytes are kept in.
    std::size_t PendingBlocks() const { return output.size(); }

    // The client is misbehaving and gets closed: it sent more than kMaxUnterminated bytes without a NUL, or
    // held more than kMaxBeforePairing bytes before it was paired.
    bool Overflowed() const { return overflowed; }

    // The hello was admitted: the client has said who it is and is no longer timed out for silence.
    void MarkAdmitted() { admitted = true; }
    bool Admitted() const { return admitted; }
    // The client has a partner: from now on it may send messages of any allowed size.
    void MarkPaired() { paired = true; }
    bool Paired() const { return paired; }

    // Flow control: while the partner is far behind, the client is not read, and its end of the stream
    // waits behind what it sent before it.
    void PauseReading() { readPaused = true; }
    void ResumeReading() {
        readPaused = false;
        closeDeferred = false;
    }
    bool ReadingPaused() const { return readPaused; }
    void DeferClose() { closeDeferred = true; }
    bool CloseDeferred() const { return closeDeferred; }

    // When the client last took a byte of its pending output, or, when it had none, when output began to
    // wait for it.
    std::chrono::steady_clock::time_point LastOutputProgress() const { return lastOutputProgress; }
    // The bytes of the message in progress, and for a client without a partner, since when it has been
    // held.
    std::int32_t PartialMessageLength() const { return unterminatedLength; }
    std::chrono::steady_clock::time_point PartialMessageSince() const { return partialMessageSince; }

    // From now on every byte held for the client is counted in the total; what is held already is added.
    void CountIn(ClientMemory* total);
    // Bytes of buffers held for the client.
    std::size_t HeldBytes() const { return held; }

    // The client's partner has left: only the output owed to it matters now. Its receive buffer goes, and
    // what it still sends is read and thrown away (DiscardInput) so that closing never meets unread input.
    // settlesRelay: the drain of a survivor, whose relay counts as failed when its output is given up.
    void StartDrain(bool settlesRelay);
    bool Draining() const { return draining; }
    bool SettlesRelay() const { return settlesRelay; }
    // Reads and drops what the socket has, at most one read's budget; false when the client ended its
    // side or the socket failed. Sets MorePending when it stopped at the budget.
    bool DiscardInput();
    // Set once the socket was shut down for writing, after the owed output was sent.
    bool ShutDownForWriting() const { return shutDown; }
    void MarkShutDown() { shutDown = true; }
    // The client ended its side while output was still owed to it.
    bool PeerEnded() const { return peerEnded; }
    void MarkPeerEnded() { peerEnded = true; }

    // The client's IPv4 address in network byte order; 0 when unknown.
    std::uint32_t PeerIpv4() const { return peerIpv4; }
    std::chrono::steady_clock::time_point AcceptedAt() const { return acceptedAt; }
    std::int32_t ReadOffset() const { return readOffset; }
    std::int32_t ReceiveLength() const { return receiveLength; }
    std::int32_t ReceiveCapacity() const { return receiveCapacity; }

    // The hand-over (net/connection_handover.cpp): everything the connection holds, as a record, and the
    // connection made again from one by the successor, its times counted back from now.
    ConnectionRecord Capture(std::chrono::steady_clock::time_point now) const;
    static std::unique_ptr<Connection> FromRecord(SocketHandle socket, const ConnectionRecord& record,
                                                  std::chrono::steady_clock::time_point now);

  private:
    static constexpr std::int32_t kInitialCapacity = 1024;

    // Pending output is kept in blocks of at most kOutputBlock: queueing never moves what already waits, so
    // a peer that falls behind costs a copy of each byte once, however much piles up.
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
    // A buffer of the capacity, the unread bytes moved to its front.
    void GrowReceiveBuffer(std::int32_t capacity);
    // Appends bytes to the receive buffer, growing it as needed.
    void AppendReceived(const char* data, std::int32_t length);
    // Every buffer taken or given back goes through here: the client's own count and the total.
    void Hold(std::size_t bytes) {
        held += bytes;
        if (memory != nullptr) {
            memory->Add(bytes);
            memory->Moved(socket, held - bytes, held);
        }
    }
    void Release(std::size_t bytes) {
        held -= bytes;
        if (memory != nullptr) {
            memory->Remove(bytes);
            memory->Moved(socket, held + bytes, held);
        }
    }

    // What relaying a message reads and writes, of the sender's connection and of its partner's, comes
    // first, in the first 64 bytes.
    SocketHandle socket;
    std::unique_ptr<char[]> receiveBuffer;
    // Complete messages read into the scratch buffer and not handed out yet; while there are any, the
    // connection's own buffer holds nothing unread.
    const char* borrowed = nullptr;
    std::int32_t borrowedLength = 0;
    std::int32_t pendingLength = 0;
    std::int32_t readOffset = 0;
    std::int32_t receiveLength = 0;
    std::int32_t receiveCapacity = kInitialCapacity;
    // Bytes held after the last NUL: the message still being received.
    std::int32_t unterminatedLength = 0;
    bool endsOnNul = false;
    bool morePending = false;
    bool overflowed = false;
    bool paired = false;
    bool draining = false;
    bool readPaused = false;
    bool admitted = false;
    bool shutDown = false;
    bool peerEnded = false;
    bool settlesRelay = false;
    bool closeDeferred = false;
    std::uint32_t peerIpv4;
    std::chrono::steady_clock::time_point acceptedAt;
    std::deque<OutputBlock> output;
    ClientMemory* memory = nullptr;
    std::size_t held = 0;
    std::chrono::steady_clock::time_point lastOutputProgress;
    std::chrono::steady_clock::time_point partialMessageSince;
};
