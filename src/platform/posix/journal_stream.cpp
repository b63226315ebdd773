#include "platform/posix/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Told once: standard error does not change while the program runs.
bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat error;
    if (stream == nullptr || ::fstat(STDERR_FILENO, &error) != 0)
        return false;
    return std::string(stream) == std::to_string(error.st_dev) + ":" + std::to_string(error.st_ino);
}

}  // namespace

std::string JournalPrefix(JournalPriority priority) {
    static const bool toJournal = StandardErrorIsJournal();
    if (!toJournal)
        return {};
    return "<" + std::to_string(static_cast<int>(priority)) + ">";
}
