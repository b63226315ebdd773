#pragma once
// The program's only contact with the network: the listening socket, the accept thread, the connection
// table and the one lock under which all socket and table work runs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/connection.h"
#include "platform/events.h"
#include "platform/thread.h"

constexpr int DEFAULT_PORT = 15312;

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
    // on the port. ipv4 is in network byte order.
    bool Listen(int port, std::u16string& address, std::u16string& addressText, std::uint32_t& ipv4);
    int GetPort() const { return port; }

    // Starts the accept thread; the destruction waits for it to end.
    void StartAcceptThread();
    static void AcceptThread(void* server);
    bool AcceptOne();
    bool IsStopped();
    void SetStopped(bool value);

    bool ConnectTo(std::uint32_t ipv4, int port, SocketHandle& socket);
    void Stop();
    void CloseSocket(WindowHandle window, SocketHandle socket);

    // The per-socket operations of the dispatcher; each expects the lock to be held. Receive asks for one
    // more read notification when its read stopped at the budget; Send and Flush ask for write readiness
    // while output waits.
    void Disconnect(SocketHandle socket);
    void RemoveConnection(SocketHandle socket);
    bool HasConnection(SocketHandle socket);
    bool Receive(SocketHandle socket);
    std::int32_t NextMessage(SocketHandle socket, const char** message);
    bool Send(SocketHandle socket, const char* data, std::int32_t length);
    bool Flush(SocketHandle socket);

    // Read access for the bounds the dispatcher enforces and for tests.
    const Connection* FindConnection(SocketHandle socket);
    std::size_t ConnectionCount();

  private:
    // The table entry of the socket, or nullptr. A relayed message takes several calls for the same socket in
    // a row, so the entry found last is remembered; every change that destroys an entry forgets it.
    Connection* Lookup(SocketHandle socket);
    void ForgetLookup() { lastFound = nullptr; }
    // The socket's Connection; for a socket without one, closes it, says "Lost Connection" and gives nullptr.
    Connection* ConnectionOrLost(SocketHandle socket);
    // Closes the socket of a table entry unless that was done already; the entry stays.
    void CloseEntry(Connection& connection);

    WindowHandle window;
    std::recursive_mutex lock;
    SocketHandle listenSocket = kNoSocket;
    std::map<SocketHandle, std::unique_ptr<Connection>> connections;
    Connection* lastFound = nullptr;
    int port = 0;
    bool stopped = true;
    ThreadHandle acceptThread = nullptr;
};
