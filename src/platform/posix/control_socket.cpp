#include "platform/posix/control_socket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

constexpr int kWaitSeconds = 5;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// FNV-1a over the path: a stable name that fits a Unix socket path however long the settings path is.
std::string NameFor(const std::string& settingsPath) {
    std::error_code error;
    std::string path =
        std::filesystem::weakly_canonical(std::filesystem::absolute(settingsPath, error), error).string();
    if (path.empty())
        path = settingsPath;
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : path) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    char name[48];
    std::snprintf(name, sizeof name, "kestrelmoor-%016llx.sock", static_cast<unsigned long long>(hash));
    return name;
}

// create: made when missing; else a missing directory passes, and connecting says that nobody answers.
bool PrivateDirectory(const std::string& directory, bool create, bool mustBeClosed, std::string& error) {
    if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make the directory " + directory + ": " + std::strerror(errno);
        return false;
    }
    struct stat found {};
    bool there = ::lstat(directory.c_str(), &found) == 0;
    if (!there && !create && errno == ENOENT)
        return true;
    if (!there || !S_ISDIR(found.st_mode)) {
        error = directory + " is not a directory";
        return false;
    }
    if (mustBeClosed && (found.st_uid != ::geteuid() || (found.st_mode & 077) != 0)) {
        error = directory + " belongs to another user or is open to others";
        return false;
    }
    return true;
}

bool UnixAddress(const std::string& path, sockaddr_un& address, std::string& error) {
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "the control socket path " + path + " is longer than a Unix socket allows";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string ControlSocketPath(const std::string& settingsPath, bool create, std::string& error) {
    std::string directory = Environment("RUNTIME_DIRECTORY");
    // systemd lists one directory per RuntimeDirectory= entry, separated by colons; ours is the first.
    directory = directory.substr(0, directory.find(':'));
    bool shared = false;
    if (directory.empty()) {
        std::string userRuntime = Environment("XDG_RUNTIME_DIR");
        if (!userRuntime.empty()) {
            directory = userRuntime + "/kestrelmoor";
        } else {
            directory = "/tmp/kestrelmoor-" + std::to_string(::geteuid());
            shared = true;
        }
        // The status command trusts the directory in /tmp no more than the server does: a socket in
        // someone else's could answer anything.
        if ((create || shared) && !PrivateDirectory(directory, create, shared, error))
            return std::string();
    }
    return directory + "/" + NameFor(settingsPath);
}

int ListenUnixStream(const std::string& path, std::string& error) {
    sockaddr_un address{};
    if (!UnixAddress(path, address, error))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make the control socket: ") + std::strerror(errno);
        return -1;
    }
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    bool bound = ::bind(fd, generic, sizeof address) == 0;
    if (!bound && errno == EADDRINUSE) {
        // Something is there already: a running server's socket answers, a dead one's refuses. Only a
        // refusal makes it stale; one whose backlog is full (EAGAIN, rather than waiting on it) or that
        // cannot be asked at all may belong to a server that lives.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int probed = probe < 0 || ::connect(probe, generic, sizeof address) != 0 ? errno : 0;
        if (probe >= 0)
            ::close(probe);
        if (probed != ECONNREFUSED) {
            error = probed == 0 || probed == EAGAIN
                        ? "another server answers on the control socket " + path + " already"
                        : "cannot tell whether a server answers on the control socket " + path + ": " +
                              std::strerror(probed);
            ::close(fd);
            return -1;
        }
        struct stat found {};
        if (::lstat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode))
            ::unlink(path.c_str());
        bound = ::bind(fd, generic, sizeof address) == 0;
    }
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on the control socket " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectControlSocket(const std::string& path, std::string& error) {
    sockaddr_un address{};
    if (!UnixAddress(path, address, error))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{kWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "no server answers on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

long OpenDescriptorCount() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    // The directory's own descriptor was counted too.
    return count - 1;
}

unsigned long long SocketFileIdentity(const std::string& path) {
    struct stat found {};
    return ::lstat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode) ? found.st_ino : 0;
}

void RemoveSocketFile(const std::string& path, unsigned long long identity) {
    if (identity != 0 && SocketFileIdentity(path) == identity)
        ::unlink(path.c_str());
}
