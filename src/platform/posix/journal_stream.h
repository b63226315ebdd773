#pragma once
// Standard error as the journal reads it. Under systemd standard error is a stream into the journal, which
// takes a "<N>" at the start of a line as that line's syslog priority: problems then show with
// `journalctl -p warning`, and the journal keeps ordinary status at info.

#include <string>

enum class JournalPriority { kError = 3, kWarning = 4, kInfo = 6 };

// "<N>" when standard error is the journal's stream ($JOURNAL_STREAM names its device and inode), empty
// otherwise: on a terminal or in a file the lines stay as they were.
std::string JournalPrefix(JournalPriority priority);
