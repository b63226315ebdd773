#pragma once
// Worker threads: their start, the wait for their end, or letting one run on alone.

struct NativeThread;
using ThreadHandle = NativeThread*;

using ThreadProcedure = void (*)(void* argument);

ThreadHandle StartThread(ThreadProcedure procedure, void* argument);

// Waits until the thread has ended and releases the handle.
void JoinThread(ThreadHandle thread);

// Releases the handle without waiting: the thread runs on until it ends, or until the process does.
void ReleaseThread(ThreadHandle thread);
