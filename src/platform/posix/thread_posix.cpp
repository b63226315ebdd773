#include <thread>

#include "platform/thread.h"

struct NativeThread {
    std::thread thread;
};

ThreadHandle StartThread(ThreadProcedure procedure, void* argument) {
    return new NativeThread{std::thread(procedure, argument)};
}

void JoinThread(ThreadHandle thread) {
    thread->thread.join();
    delete thread;
}

void ReleaseThread(ThreadHandle thread) {
    thread->thread.detach();
    delete thread;
}
