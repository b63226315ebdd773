/*
 * Binds a loopback TCP listener and runs a background thread that accepts clients one at a time,
 * reads each request up to the blank line that ends its headers, records it, and sends back the
 * response last set by Respond. The test thread calls Respond and LastRequest while Serve runs, so
 * both strings are exchanged under the mutex. The destructor shuts the listener so the thread's
 * loop ends before it is joined.
 */
#pragma once
// A small real HTTP server on loopback for the version check: answers every request with the response it
// was given and keeps the last request it saw.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

class HttpServer {
  public:
    // Port 0 asks the system for a free port, which getsockname reads back; Bound is false when
    // bind or listen failed, and the serving thread is started either way.
    explicit HttpServer(int port = 0) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 16) == 0;
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        this->port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    // Shutting the listener makes the blocked accept fail, so Serve returns and join can finish;
    // closing only after the join keeps the descriptor number from being reused while the thread
    // still uses it.
    ~HttpServer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }

    bool Bound() const { return bound; }
    int Port() const { return port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/version.txt"; }

    // The whole response from the status line on; Content-Length is added unless `raw` is set.
    void Respond(const std::string& status, const std::string& body, bool raw = false) {
        // Respond("200 OK", "abc") stores a response with Content-Length 3; with raw the caller
        // writes the headers and may claim a length the body lacks.
        std::lock_guard<std::mutex> guard(mutex);
        response = raw ? status + body
                       : "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    }

    std::string LastRequest() {
        std::lock_guard<std::mutex> guard(mutex);
        return lastRequest;
    }

  private:
    void Serve() {
        for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0;) {
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> guard(mutex);
                lastRequest = request;
                answer = response;
            }
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            // Reading until the client closes leaves no unread data at close, which could
            // otherwise reset the connection before the response is read.
            while (::recv(client, chunk, sizeof chunk, 0) > 0) {
            }
            ::close(client);
        }
    }

    int listener = -1;
    int port = 0;
    bool bound = false;
    std::thread thread;
    std::mutex mutex;
    // Until Respond is called this is empty, and a client gets end of stream with no bytes.
    std::string response;
    std::string lastRequest;
};
