#pragma once
// The program's only contact with the network: the listening socket, the accept thread, the connection
// table and the one lock under which all socket and table work runs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connect_rate_limit.h"
#include "net/connection.h"
#include "net/socket_table.h"
#include "platform/events.h"
#include "platform/thread.h"

constexpr int DEFAULT_PORT = 15312;

// 127.0.0.0/8 is this machine: it is never limited per address. ipv4 in network byte order.
bool IsLoopbackAddress(std::uint32_t ipv4);

class SocketServer {
  public:
    explicit SocketServer(WindowHandle window);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Re-entrant: the holder may take it again.
    void Lock() { lock.lock(); }
    void Unlock() { lock.unlock(); }

    // Resolves the address (empty: this host's name, written back), builds the address text and listens
    // on the port. ipv4 is in network byte order. Given a socket already listening on the port (handed over
    // by the program before), takes that one instead of opening another.
    bool Listen(int port, std::u16string& address, std::u16string& addressText, std::uint32_t& ipv4,
                SocketHandle listening = kNoSocket);
    int GetPort() const { return port; }
    // After a failed Listen: what failed and the system's reason, in one line.
    const std::u16string& ListenFailure() const { return listenFailure; }
    // After a failed Listen: the address to advertise did not resolve, so no port was tried.
    bool AddressFailed() const { return addressFailed; }
    // After Listen with an empty address: what the user must know about the address given to players
    // (this machine's name did not resolve, or only to loopback); empty when nothing.
    const std::u16string& AddressNote() const { return addressNote; }

    // Connections held at once, and from one address other than loopback; a client past either is closed
    // as soon as it is accepted. Set before the accept thread starts, and again when the settings are
    // reloaded.
    void SetLimits(std::size_t maxClients, std::size_t maxClientsPerAddress);
    // New connections from one address other than loopback: burst at once, then perSecond; one past
    // that is reset as soon as it is accepted. Unlimited until set.
    void SetConnectRate(std::size_t burst, std::size_t perSecond);

    // Starts the accept thread; the destruction waits for it to end.
    void StartAcceptThread();

    // The hand-over (net/socket_server_handover.cpp). Ends the accept thread and leaves the socket
    // listening: clients that connect meanwhile wait in its backlog for whichever program accepts next.
    void PauseAcceptingForHandover();
    // The hand-over failed: this program accepts again.
    void ResumeAccepting();
    // The listening socket and every connection as records; their descriptors are appended to the list
    // and named by their place in it.
    ServerRecord Capture(std::vector<int>& descriptors);
    // Another program holds the sockets now: this one drops its copies without a word to any client, no
    // shutdown and no reset, and keeps nothing.
    void Relinquish();
    // Enters the connections of a program before this one, on the descriptors that came with them, and
    // watches them; the limits do not refuse them, and the counts go on from the program's before.
    void TakeOverConnections(const ServerRecord& record, const std::vector<int>& descriptors);
    static void AcceptThread(void* server);
    // kRateLimited: the address opened connections faster than its rate; kRefused: past a limit of
    // connections held.
    // kWoken: SocketWakeAccept rang, for this server or another of the process.
    enum class AcceptResult { kEntered, kRateLimited, kRefused, kBusy, kEnded, kWoken };
    AcceptResult AcceptOne();
    bool IsStopped();
    void SetStopped(bool value);

    void Stop();

    // How a connection ends. Orderly: whatever the client sent that was not read is thrown away and the
    // socket is shut down for writing before it is closed, so the client's system ends the stream after
    // everything we sent; closing over unread input would instead send a reset, and a reset makes the
    // client's system throw away what it has received and not read yet. Reset: for a client the server
    // refuses, or one that loses something (its relay failed, it was shed, output owed to it is thrown
    // away): an orderly end means that everything arrived, so a connection closed over pending output is
    // always reset.
    enum class CloseKind { kOrderly, kReset };
    // Stops the socket's notifications, closes it and drops its entry with the buffers. A socket without
    // an entry is not ours any more and is left alone.
    void Close(SocketHandle socket, CloseKind kind);
    // The client's partner left in order: the client leaves the game at once, but its connection stays
    // until the output owed to it is delivered. What it still sends is discarded; once the output is gone
    // the socket is shut down for writing, and closed when the client ends its side. A drain that does not
    // get there within client_limits::kDrainDeadline, or the memory budget, ends it with a reset.
    void Drain(SocketHandle socket);
    // The client ended its side of the connection (a close notification for a socket without a Player):
    // a drain that still owes it output goes on; any other connection is closed.
    void PeerClosed(SocketHandle socket);
    // The client left by ending its sending side: it is still owed the output waiting for it, and gets it
    // as a drain does before its connection is closed.
    void DrainLeaver(SocketHandle socket);

    // Flow control. A sender whose partner is far behind is not read: its notifications of new data stop
    // and, on Windows, no recv is made for those already posted. Its end of the stream, when it arrives
    // meanwhile, is held (DeferClose) and comes again on resume, behind everything sent before it.
    void PauseReading(SocketHandle socket);
    void ResumeReading(SocketHandle socket);
    bool ReadingPaused(SocketHandle socket);
    void DeferClose(SocketHandle socket);
    // Senders not read at the moment.
    std::size_t PausedCount() const { return pausedCount; }

    // The per-socket operations of the dispatcher; each expects the lock to be held, and those of the relay
    // path (Receive, NextMessage, NextMessages, Send, Flush) do not take it again. Receive asks for one
    // more read notification when its read stopped at the budget, and for a draining connection only
    // discards; Send and Flush ask for write readiness while output waits.
    bool Receive(SocketHandle socket);
    std::int32_t NextMessage(SocketHandle socket, const char** message);
    // Every complete message held for the socket, as one run; -1 when there is none.
    std::int32_t NextMessages(SocketHandle socket, const char** messages);
    bool Send(SocketHandle socket, const char* data, std::int32_t length);
    bool Flush(SocketHandle socket);
    // Bytes queued for the socket that it has not taken yet; 0 without a connection.
    std::int32_t PendingOutputLength(SocketHandle socket);
    // The socket's hello was admitted: it is no longer timed out for silence.
    void MarkAdmitted(SocketHandle socket);
    // The socket's client has a partner: what it sends is relayed, so it may hold a whole message.
    void MarkPaired(SocketHandle socket);
    // What the one-second check found due. The server closes by itself every connection whose hello was
    // not admitted and that was accepted before the hello deadline, and every drain its client took nothing
    // of since the drain deadline; the Players are the dispatcher's to remove.
    struct Overdue {
        // Waiting clients whose message in progress began before the hello deadline: nothing they send goes
        // anywhere, and a message that does not end holds its bytes.
        std::vector<SocketHandle> heldInput;
        // Paired clients that took none of the output waiting for them since the stall deadline.
        std::vector<SocketHandle> stalled;
        // Drains given up with output still owed.
        std::size_t drainsGivenUp = 0;
    };
    Overdue CloseOverdue(std::chrono::steady_clock::time_point helloDeadline,
                         std::chrono::steady_clock::time_point drainDeadline,
                         std::chrono::steady_clock::time_point stallDeadline);

    // The memory held for all clients together and its budget (Connect/MaxBufferedMiB).
    void SetMemoryBudget(std::size_t bytes);
    std::size_t BytesHeldForClients();
    std::size_t ClientMemoryBudget();
    bool OverMemoryBudget() const { return memory.OverBudget(); }
    // The connection to shed first past the budget; kNoSocket when none holds much. Clients that hold much
    // and relay nothing (before their hello, waiting, draining, or a reader that takes nothing) go before
    // active pairs; among them the address that holds the most goes first, so one host's many connections
    // go before anyone else's; within it, the largest holder. Only the large holders are looked at.
    SocketHandle ShedCandidate() const;
    // Gives free memory back to the system once a good deal held for clients was freed.
    void ReturnFreedMemory();

    // Why a client was closed as soon as it was accepted.
    enum class Refusal { kMaxClients, kPerAddress, kRate, kResources };
    static constexpr std::size_t kRefusalKinds = 4;
    // Counted by the accept thread, read on any thread.
    std::uint64_t AcceptedCount() const { return acceptedCount.load(std::memory_order_relaxed); }
    std::uint64_t RefusedCount(Refusal reason) const {
        return refusedCounts[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }

    // The socket's connection, for a caller that holds the lock already; nullptr when it has none.
    const Connection* HeldConnection(SocketHandle socket) const { return connections.Find(socket); }

    // Read access for the bounds the dispatcher enforces and for tests.
    const Connection* FindConnection(SocketHandle socket);
    std::size_t ConnectionCount();

  private:
    // The socket's Connection; for a socket without one, closes it, says "Lost Connection" and gives nullptr.
    Connection* ConnectionOrLost(SocketHandle socket);
    // Once the output owed to a draining connection is gone: shuts it down for writing, and closes it when
    // its client has ended its side too.
    void AdvanceDrain(SocketHandle socket, Connection* connection);
    // Closes every entry, in ascending order of socket value.
    void CloseAll();
    // Whether one more client from this address may be held; counts it when it may.
    bool AdmitAddress(std::uint32_t ipv4);
    void ForgetAddress(std::uint32_t ipv4);
    void PauseAccepting(int milliseconds);
    // Whether a shed candidate relays nothing: it goes before the active pairs.
    bool RelaysNothing(const Connection& connection, std::chrono::steady_clock::time_point now) const;
    void CountRefusals(Refusal reason, std::uint64_t count) {
        refusedCounts[static_cast<std::size_t>(reason)].fetch_add(count, std::memory_order_relaxed);
    }

    WindowHandle window;
    std::recursive_mutex lock;
    SocketHandle listenSocket = kNoSocket;
    // Before the table: every Connection gives its bytes back to it as it is destroyed.
    ClientMemory memory;
    SocketTable<Connection> connections;
    // Connections held per client address other than loopback.
    std::map<std::uint32_t, std::size_t> connectionsPerAddress;
    ConnectRateLimit connectRate;
    std::size_t maxClients = SIZE_MAX;
    std::size_t maxClientsPerAddress = SIZE_MAX;
    int port = 0;
    bool stopped = true;
    // The accept thread ended for a hand-over: listening has not ended.
    bool handingOver = false;
    std::size_t pausedCount = 0;
    // Where reads land while a connection holds nothing (Connection::ReceiveAvailable), and the socket
    // whose messages may still be borrowed from it.
    std::unique_ptr<char[]> receiveScratch;
    SocketHandle scratchBorrower = kNoSocket;
    std::u16string listenFailure;
    bool addressFailed = false;
    std::u16string addressNote;
    ThreadHandle acceptThread = nullptr;
    std::atomic<std::uint64_t> acceptedCount{0};
    std::array<std::atomic<std::uint64_t>, kRefusalKinds> refusedCounts{};
};
