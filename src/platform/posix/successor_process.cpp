#include "platform/posix/successor_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// Which program succeeds this one. A hand-run program may be pointed at another (the tests point it at a
// program that fails); a service's successor is always the installed program.
std::string SuccessorPath() {
    const char* chosen = std::getenv("KESTRELMOOR_SUCCESSOR");
    if (chosen != nullptr && *chosen != '\0' && std::getenv("INVOCATION_ID") == nullptr)
        return chosen;
    // Once the file was replaced, the link names the old one "... (deleted)": the path is what counts.
    char target[4096];
    ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (length <= 0)
        return {};
    std::string path(target, static_cast<std::size_t>(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace

pid_t StartSuccessor(const std::vector<std::string>& arguments, int channel, std::string& failure) {
    std::string path = SuccessorPath();
    if (path.empty()) {
        failure = "this program's own file cannot be found";
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, kHandoverChannelVariable, std::strlen(kHandoverChannelVariable)) != 0)
            variables.push_back(*variable);
    }
    variables.push_back(std::string(kHandoverChannelVariable) + "=" + std::to_string(channel));
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    // The signals this program takes through its signalfd are blocked; the successor starts with none
    // blocked and blocks them itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t successor = -1;
    int error = ::posix_spawn(&successor, path.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        failure = "cannot start " + path + ": " + std::strerror(error);
        return -1;
    }
    return successor;
}

int TakeHandoverChannel() {
    const char* value = std::getenv(kHandoverChannelVariable);
    if (value == nullptr)
        return -1;
    char* end = nullptr;
    long channel = std::strtol(value, &end, 10);
    ::unsetenv(kHandoverChannelVariable);
    if (end == value || *end != '\0' || channel < 0 || channel > 1 << 30)
        return -1;
    ::fcntl(static_cast<int>(channel), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(channel);
}

void EndSuccessor(pid_t successor) {
    ::kill(successor, SIGKILL);
    while (::waitpid(successor, nullptr, 0) < 0 && errno == EINTR) {
    }
}
