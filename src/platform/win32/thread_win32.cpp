#include <windows.h>

#include "platform/thread.h"

struct NativeThread {
    HANDLE handle;
    ThreadProcedure procedure;
    void* argument;
};

namespace {

DWORD WINAPI RunThread(LPVOID parameter) {
    auto* thread = static_cast<NativeThread*>(parameter);
    thread->procedure(thread->argument);
    return 1;  // the accept thread's exit code
}

}  // namespace

ThreadHandle StartThread(ThreadProcedure procedure, void* argument) {
    auto* thread = new NativeThread{nullptr, procedure, argument};
    thread->handle = ::CreateThread(nullptr, 0, &RunThread, thread, 0, nullptr);
    return thread;
}

void JoinThread(ThreadHandle thread) {
    if (thread->handle != nullptr) {
        ::WaitForSingleObject(thread->handle, INFINITE);
        ::CloseHandle(thread->handle);
    }
    delete thread;
}

// The record stays: the thread reads its procedure and argument from it and may not have done so yet.
void ReleaseThread(ThreadHandle thread) {
    if (thread->handle != nullptr)
        ::CloseHandle(thread->handle);
    thread->handle = nullptr;
}
