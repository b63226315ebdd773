#include "platform/posix/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool IsJournal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat file;
    if (stream == nullptr || ::fstat(fd, &file) != 0)
        return false;
    return std::string(stream) == std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
}

}  // namespace

// Told once: standard output and error do not change while the program runs.
bool StandardOutputIsJournal() {
    static const bool toJournal = IsJournal(STDOUT_FILENO);
    return toJournal;
}

std::string JournalPrefix(JournalPriority priority) {
    static const bool toJournal = IsJournal(STDERR_FILENO);
    if (!toJournal)
        return {};
    return "<" + std::to_string(static_cast<int>(priority)) + ">";
}
