#pragma once
// The accept thread's start and the wait for its end.

struct NativeThread;
using ThreadHandle = NativeThread*;

using ThreadProcedure = void (*)(void* argument);

ThreadHandle StartThread(ThreadProcedure procedure, void* argument);

// Waits until the thread has ended and releases the handle.
void JoinThread(ThreadHandle thread);
