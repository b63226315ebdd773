#include <windows.h>

#include "platform/log_file.h"
#include "platform/win32/wide_text.h"

struct NativeLogFile {
    HANDLE handle;
};

LogFileHandle OpenLogFile(std::u16string_view name, std::u16string&) {
    // Shared for reading only: a second server in the same directory cannot open it for writing.
    HANDLE handle = ::CreateFileW(Wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return new NativeLogFile{handle};
}

void AppendToLogFile(LogFileHandle file, const char* bytes, std::size_t length) {
    ::SetFilePointer(file->handle, 0, nullptr, FILE_END);
    DWORD written = 0;
    ::WriteFile(file->handle, bytes, static_cast<DWORD>(length), &written, nullptr);
}

void CloseLogFile(LogFileHandle file) {
    ::CloseHandle(file->handle);
    delete file;
}
