// The framing over a real socketpair with arbitrary chunking. The first byte of each chunk gives its length;
// whatever the chunks, the messages handed out must be exactly the received bytes up to the last NUL seen at
// a boundary, in order, each ending in its only NUL.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string sent, handedOut;
    {
        Connection connection(static_cast<SocketHandle>(fds[0]));
        std::size_t at = 0;
        while (at < size) {
            std::size_t length = std::min<std::size_t>(data[at] + 1, size - at - 1);
            std::string chunk(reinterpret_cast<const char*>(data) + at + 1, length);
            at += 1 + length;
            if (::write(fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                break;
            sent += chunk;
            if (!connection.ReceiveAvailable())
                continue;
            const char* message = nullptr;
            for (std::int32_t n; (n = connection.NextMessage(&message)) > 0;) {
                std::string text(message, n);
                if (text.find('\0') != text.size() - 1)
                    __builtin_trap();
                handedOut += text;
            }
            if (handedOut != sent)
                __builtin_trap();  // at a boundary everything received has been handed out
        }
        if (sent.compare(0, handedOut.size(), handedOut) != 0)
            __builtin_trap();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
