#include "status/status_command.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/control_socket.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrelmoor: %s\n", message.c_str());
    return 1;
}

}  // namespace

int ShowServerStatus(const std::string& socketPath, bool json) {
    std::string error;
    std::string path = socketPath;
    if (path.empty()) {
        path = ControlSocketPath(ToNarrow(SettingsPathForExecutable()), false, error);
        if (path.empty())
            return Fail(error);
    }
    int fd = ConnectControlSocket(path, error);
    if (fd < 0)
        return Fail(error + " (is the server running with the same settings file? --status=SOCKET names "
                            "its socket)");
    std::string request = json ? "status json\n" : "status\n";
    std::string answer;
    bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    ::shutdown(fd, SHUT_WR);
    char buffer[16384];
    ssize_t got = 0;
    while (sent && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    int receiveError = errno;
    ::close(fd);
    if (!sent || got < 0 || answer.empty()) {
        // A receive that timed out fails with EAGAIN, whose text ("Resource temporarily unavailable")
        // would send a person looking for a shortage that is not there.
        bool timedOut = got < 0 && (receiveError == EAGAIN || receiveError == EWOULDBLOCK);
        return Fail("the server on " + path + " did not answer: " +
                    (timedOut  ? "no answer in time"
                     : got < 0 ? std::strerror(receiveError)
                               : "it closed the connection"));
    }
    if (answer.rfind("error: ", 0) == 0)
        return Fail(answer.substr(7, answer.find('\n') - 7));
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}
