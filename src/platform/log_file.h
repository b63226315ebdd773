#pragma once
// The activity log file: opened for appending, readable by others, writable by no one else.

#include <cstddef>
#include <string>
#include <string_view>

struct NativeLogFile;
using LogFileHandle = NativeLogFile*;

// Opens or creates the file in the working directory (on Linux in the directory the command line named,
// if any); nullptr when it cannot be opened for writing (for instance when another server already writes
// it). Then, on Linux, failure names the file and the reason; the Windows program says nothing, as its
// design asks.
LogFileHandle OpenLogFile(std::u16string_view name, std::u16string& failure);

// Appends the bytes at the end of the file in one write; failures are ignored.
void AppendToLogFile(LogFileHandle file, const char* bytes, std::size_t length);

void CloseLogFile(LogFileHandle file);

// The hand-over (Linux): the open file's descriptor, and a log file made again from one that came from the
// program before, its lock with it.
int LogFileDescriptor(LogFileHandle file);
LogFileHandle LogFileFromDescriptor(int fd);
