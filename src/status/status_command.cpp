#include "status/status_command.h"

#include <cstdio>

#include "platform/posix/control_socket.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "status/status_fields.h"

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrelmoor: %s\n", TerminalText(message).c_str());
    return 1;
}

// The answer is shown only when the server runs as this user, as root, or (on the service's socket) as the
// service's own user: the path alone says nothing, for a socket can be swapped between a check of its
// directory and the connection.
bool IsTrustedServer(int fd, const std::string& path, std::string& error) {
    unsigned peer = 0;
    if (!PeerUser(fd, peer)) {
        error = "cannot tell who answers on " + path;
        return false;
    }
    unsigned service = 0;
    if (peer == 0 || peer == OwnUser() ||
        (path == kServiceControlSocket && ServiceUser(path, service) && peer == service))
        return true;
    error = "the server on " + path + " runs as user " + std::to_string(peer) +
            ", neither you nor root nor the service: its answer is not shown";
    return false;
}

}  // namespace

int ShowServerStatus(const std::string& socketPath, bool settingsNamed, bool json) {
    std::string error;
    std::string path = socketPath;
    int fd = -1;
    std::string serviceError;
    std::string serviceGroup;
    // Root, or a member of the service's group, who names neither a socket nor a settings file means the
    // system's server; the user's own comes next.
    bool asksService = path.empty() && !settingsNamed;
    bool mayAskService = asksService && MayAskService(kServiceControlSocket, serviceGroup);
    if (mayAskService) {
        fd = ConnectControlSocket(kServiceControlSocket, serviceError);
        if (fd >= 0)
            path = kServiceControlSocket;
    }
    if (path.empty()) {
        path = ControlSocketPath(ToNarrow(SettingsPathForExecutable()), false, error);
        if (path.empty())
            return Fail(error);
    }
    if (fd < 0)
        fd = ConnectControlSocket(path, error);
    if (fd < 0) {
        // Someone who may not ask the system's service and has no server of their own is told why the
        // service, which runs, stays silent to them.
        if (asksService && !mayAskService && !serviceGroup.empty()) {
            return Fail(error + "; the system service's status is for root and the members of group " +
                        serviceGroup + " alone");
        }
        return Fail(error + (serviceError.empty() ? "" : "; nor the service: " + serviceError) +
                    " (is the server running with the same settings file? --status=SOCKET names its socket)");
    }
    if (!IsTrustedServer(fd, path, error)) {
        CloseControlSocket(fd);
        return Fail(error);
    }
    std::string answer;
    if (!AskControlSocket(fd, json ? "status json\n" : "status\n", answer, error))
        return Fail("the server on " + path + " did not answer: " + error);
    if (answer.rfind("error: ", 0) == 0)
        return Fail(answer.substr(7, answer.find('\n') - 7));
    // A server may name players anything: what reaches the terminal cannot act on it.
    std::string shown = TerminalText(answer);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    return 0;
}
