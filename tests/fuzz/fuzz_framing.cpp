// The framing over a real socketpair with arbitrary chunking. The first byte of each chunk gives its length;
// whatever the chunks, the messages handed out must be exactly the received bytes up to the last NUL seen at
// a boundary, in order, each ending in its only NUL. An odd first byte of the input reads into a scratch
// buffer, as the server does; then a chunk whose length byte is odd also hands out one message, keeps its own
// copy of the rest and has the scratch buffer overwritten, as another connection's read would, before the
// rest is handed out.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string sent, handedOut;
    {
        Connection connection(static_cast<SocketHandle>(fds[0]));
        std::vector<char> shared(client_limits::kReadBudget);
        char* scratch = size > 0 && data[0] % 2 == 1 ? shared.data() : nullptr;
        std::size_t at = 0;
        while (at < size) {
            bool interleaved = scratch != nullptr && data[at] % 2 == 1;
            std::size_t length = std::min<std::size_t>(data[at] + 1, size - at - 1);
            std::string chunk(reinterpret_cast<const char*>(data) + at + 1, length);
            at += 1 + length;
            if (::write(fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                break;
            sent += chunk;
            if (!connection.ReceiveAvailable(scratch))
                continue;
            const char* message = nullptr;
            if (interleaved) {
                std::int32_t n = connection.NextMessage(&message);
                if (n > 0)
                    handedOut.append(message, n);
                connection.KeepOwnCopy();
                std::fill(shared.begin(), shared.end(), '\x5a');
            }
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
