#include "platform/posix/successor_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/service_notify.h"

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

// Under a service manager the successor is to become the service's main process, and the manager treats a
// main process that is not its own child as one it cannot wait for: it would kill it at once on a stop,
// with no time for the Stop line. So the successor is made a child of this program's parent, the manager
// (CLONE_PARENT), as a fork would make it ours; it then runs the program as a fork's child would. Between
// the two only what is safe after a fork of a threaded process is done.
pid_t StartBesideThis(const std::string& path, char* const argv[], char* const envp[], std::string& failure) {
    long started = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (started == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), argv, envp);
        ::_exit(127);
    }
    if (started < 0) {
        failure = "cannot start " + path + ": " + std::strerror(errno);
        return -1;
    }
    return static_cast<pid_t>(started);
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
        // WATCHDOG_PID names this process: the successor, the main process once this one has gone,
        // keeps the watchdog fed on WATCHDOG_USEC alone.
        if (std::strncmp(*variable, kHandoverChannelVariable, std::strlen(kHandoverChannelVariable)) != 0 &&
            std::strncmp(*variable, "WATCHDOG_PID=", 13) != 0)
            variables.push_back(*variable);
    }
    variables.push_back(std::string(kHandoverChannelVariable) + "=" + std::to_string(channel));
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    if (ServiceManagerListens())
        return StartBesideThis(path, argv.data(), envp.data(), failure);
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
    // A service's successor is the manager's child, which collects it (waitpid then fails at once).
    while (::waitpid(successor, nullptr, 0) < 0 && errno == EINTR) {
    }
}
