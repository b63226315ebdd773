#include "platform/posix/control_socket.h"

#include <dirent.h>
#include <grp.h>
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

int ListenUnixStream(const std::string& path, bool forGroup, std::string& error) {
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
    if (!bound || ::chmod(path.c_str(), forGroup ? 0660 : 0600) != 0 || ::listen(fd, 16) != 0) {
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

bool DirectoryOpenToOwnGroup(const std::string& socketPath) {
    struct stat directory {};
    std::string parent = std::filesystem::path(socketPath).parent_path().string();
    return ::stat(parent.c_str(), &directory) == 0 && directory.st_gid == ::getegid() &&
           (directory.st_mode & S_IXGRP) != 0;
}

bool MayAskService(const std::string& socketPath, std::string& group) {
    group.clear();
    if (::geteuid() == 0)
        return true;
    struct stat directory {};
    std::string runtime = std::filesystem::path(socketPath).parent_path().parent_path().string();
    if (::stat(runtime.c_str(), &directory) != 0)
        return false;
    const struct group* entry = ::getgrgid(directory.st_gid);
    group = entry != nullptr ? entry->gr_name : std::to_string(directory.st_gid);
    if (directory.st_gid == ::getegid())
        return true;
    gid_t groups[256];
    int count = ::getgroups(256, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == directory.st_gid)
            return true;
    }
    return false;
}

// Only root can make or hand over a directory in a directory that root alone may write: walking down from
// the root, each step is someone's who was given the place by the step above.
bool ServiceUser(const std::string& socketPath, unsigned& uid) {
    std::filesystem::path directory = std::filesystem::path(socketPath).parent_path();
    struct stat found {};
    if (!directory.is_absolute() || ::lstat(directory.c_str(), &found) != 0 || !S_ISDIR(found.st_mode))
        return false;
    uid = found.st_uid;
    std::filesystem::path step;
    for (const std::filesystem::path& part : directory) {
        step /= part;
        if (::lstat(step.c_str(), &found) != 0 || !S_ISDIR(found.st_mode) ||
            (found.st_uid != 0 && found.st_uid != uid) || (found.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
    }
    return true;
}

bool PeerUser(int fd, unsigned& uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    uid = credentials.uid;
    return true;
}

void CloseControlSocket(int fd) {
    ::close(fd);
}

unsigned OwnUser() {
    return ::geteuid();
}

bool AskControlSocket(int fd, const std::string& request, std::string& answer, std::string& error) {
    bool sent =
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    ::shutdown(fd, SHUT_WR);
    char buffer[16384];
    ssize_t got = 0;
    while (sent && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    int receiveError = errno;
    ::close(fd);
    if (sent && got == 0 && !answer.empty())
        return true;
    // A receive that timed out fails with EAGAIN, whose text ("Resource temporarily unavailable") would
    // send a person looking for a shortage that is not there.
    bool timedOut = got < 0 && (receiveError == EAGAIN || receiveError == EWOULDBLOCK);
    error = timedOut  ? "no answer in time"
            : got < 0 ? std::strerror(receiveError)
                      : "it closed the connection";
    return false;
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
