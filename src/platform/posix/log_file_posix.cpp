#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log_file.h"
#include "platform/posix/file_locations.h"
#include "platform/text.h"

struct NativeLogFile {
    int fd;
};

namespace {

std::string logDirectory;

// The path as the user can find it, whatever the working directory was.
std::string Absolute(const std::string& path) {
    if (path[0] == '/')
        return path;
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr)
        return path;
    return std::string(here) + "/" + path;
}

}  // namespace

void UseLogDirectory(const std::string& directory) {
    logDirectory = directory;
}

LogFileHandle OpenLogFile(std::u16string_view name, std::u16string& failure) {
    std::string path = ToNarrow(name);
    if (!logDirectory.empty() && path[0] != '/')
        path = logDirectory + "/" + path;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = FromNarrow("cannot open the activity log " + Absolute(path) + ": " + std::strerror(errno) +
                             "; going on without a log");
        return nullptr;
    }
    // Windows opens the log shared for reading only; an exclusive advisory lock gives a second server in
    // the same directory the same answer: it cannot write the log and goes on without one.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        failure = FromNarrow("the activity log " + Absolute(path) +
                             " is written by another server; going on without a log");
        return nullptr;
    }
    return new NativeLogFile{fd};
}

bool CheckLogDirectory(std::string& problem) {
    std::string directory = Absolute(logDirectory.empty() ? "." : logDirectory);
    struct stat found;
    if (::stat(directory.c_str(), &found) != 0) {
        problem = "log directory " + directory + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(found.st_mode)) {
        problem = "log directory " + directory + ": not a directory";
        return false;
    }
    if (::access(directory.c_str(), W_OK) != 0) {
        problem = "log directory " + directory + ": may not be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

void AppendToLogFile(LogFileHandle file, const char* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(file->fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

void CloseLogFile(LogFileHandle file) {
    ::close(file->fd);
    delete file;
}

int LogFileDescriptor(LogFileHandle file) {
    return file->fd;
}

LogFileHandle LogFileFromDescriptor(int fd) {
    return new NativeLogFile{fd};
}
