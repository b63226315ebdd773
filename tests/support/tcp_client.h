#pragma once
// A game client's side of the wire for tests: a blocking loopback TCP socket with bounded waits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Called while a client waits, so an in-process server gets to run; empty for a server in another process.
using Pump = std::function<void()>;

class TcpClient {
  public:
    TcpClient() = default;
    explicit TcpClient(int port) { Connect(port); }
    ~TcpClient() { Close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    TcpClient(TcpClient&& other) noexcept : fd(other.fd) { other.fd = -1; }
    TcpClient& operator=(TcpClient&& other) noexcept {
        if (this != &other) {
            Close();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }

    // Client descriptors live far above the server's, so that a server in the same process gets the
    // numbers it would get alone, freed values included.
    void Open() {
        int raw = ::socket(AF_INET, SOCK_STREAM, 0);
        fd = ::fcntl(raw, F_DUPFD_CLOEXEC, 4096);
        if (fd < 0) {
            fd = raw;  // a low descriptor limit: keep the ordinary number
        } else {
            ::close(raw);
        }
    }

    bool Connect(int port) {
        if (fd < 0)
            Open();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until `count` bytes arrived, the peer closed, or the time ran out; returns what arrived.
    std::string Receive(std::size_t count, const Pump& pump = {}, int timeoutMs = 5000) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char chunk[65536];
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (pump)
                pump();
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, pump ? 0 : 20) <= 0)
                continue;
            ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, count - got.size()), 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

    // True when nothing arrives for the given time (and the connection stays open).
    bool StaysQuiet(int ms, const Pump& pump = {}) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pump)
                pump();
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, pump ? 0 : 10) > 0)
                return false;
        }
        return true;
    }

    // True once the server has closed the connection (end of stream or reset), within the time.
    bool WaitClosed(const Pump& pump = {}, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char chunk[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            if (pump)
                pump();
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, pump ? 0 : 20) <= 0)
                continue;
            if (::recv(fd, chunk, sizeof chunk, 0) <= 0)
                return true;
        }
        return false;
    }

    void Close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int Fd() const { return fd; }

  private:
    int fd = -1;
};

// A port nobody listens on right now, for a server to take.
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}
