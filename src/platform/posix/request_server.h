#pragma once
// Answers short requests on a listening socket from the GUI thread's loop: the status command's control
// socket and the metrics endpoint. Its sockets live in an epoll set of their own, which the loop watches as
// one descriptor, so nothing here touches the relay's notifications. Every client is bounded: its request
// holds at most a few KiB, it stays a few seconds at most, and only a few are held at once (a newcomer past
// that number takes the place of the longest idle one). An answer is built once, when the request is
// whole, and written as the socket takes it; the loop never waits on a client here.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

class EventLoop;

class RequestServer {
  public:
    struct Limits {
        std::size_t maxRequest;
        std::size_t maxClients;
        std::chrono::milliseconds timeout;
    };
    // Given what a client has sent so far, and whether it can send no more (it ended its side, or its
    // request reached the limit), either sets the whole answer and gives true, or gives false to wait for
    // more. A client still unanswered once it can send no more is closed.
    using Answerer = bool (*)(void* context, std::string_view request, bool ended, std::string& answer);
    // Whom a Unix socket serves, by the peer's credentials as the kernel recorded them at its connect:
    // this process's user and root, or besides them any member of this process's group. A TCP socket has
    // no such credentials and serves anyone. Any other client is closed unheard.
    enum class Peers { kAnyone, kOwnUser, kOwnUserOrGroup };

    // Serves on the listening socket, which it owns from now on.
    RequestServer(EventLoop& loop, int listener, Limits limits, Peers peers, Answerer answerer,
                  void* context);
    ~RequestServer();
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

  private:
    struct Client {
        std::string request;
        std::string answer;
        std::size_t sent = 0;
        bool answering = false;
        // The answer did not fit the socket at once: the client is registered for writing.
        bool waitingToWrite = false;
        // The answer is out and the sending side shut: what the client still sends is read and dropped
        // until it closes, so that the answer is not cut off by a reset; past a request's worth of
        // dropped bytes it is closed all the same.
        bool finishing = false;
        std::size_t dropped = 0;
        std::chrono::steady_clock::time_point acceptedAt;
        std::chrono::steady_clock::time_point deadline;
    };

    static void OnReady(void* server);
    void DispatchReady();
    void AcceptClients();
    bool IsAllowedPeer(int fd) const;
    // Closes the client accepted first among those that have sent nothing yet or have had their whole
    // answer; false when there is none.
    bool CloseLongestIdle();
    // Whether the client stays.
    bool Read(int fd, Client& client);
    bool Write(int fd, Client& client);
    bool Finish(int fd, Client& client);
    void Close(int fd);
    void DropExpired();
    void ArmTimer();
    void StopTimerWhenIdle();

    int listener;
    int epollFd;
    int timerFd;
    Limits limits;
    Peers peers;
    Answerer answerer;
    void* context;
    std::map<int, Client> clients;
    bool timerRunning = false;
    bool listenerResting = false;
};

// A listening TCP socket on the IPv4 address the host resolves to, non-blocking. -1 with a message on
// failure.
int ListenTcp(const std::string& host, unsigned short port, std::string& error);
