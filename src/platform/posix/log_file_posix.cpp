#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log_file.h"
#include "platform/posix/file_locations.h"
#include "platform/text.h"

struct NativeLogFile {
    int fd;
};

namespace {

std::string logDirectory;

}  // namespace

void UseLogDirectory(const std::string& directory) {
    logDirectory = directory;
}

LogFileHandle OpenLogFile(std::u16string_view name) {
    std::string path = ToNarrow(name);
    if (!logDirectory.empty() && path[0] != '/')
        path = logDirectory + "/" + path;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // Windows opens the log shared for reading only; an exclusive advisory lock gives a second server in
    // the same directory the same answer: it cannot write the log and goes on without one.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return new NativeLogFile{fd};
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
