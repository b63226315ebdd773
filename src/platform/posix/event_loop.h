#pragma once
// The Linux stand-in for the main window's message queue: an epoll set on the GUI thread. Sockets are
// registered edge-triggered, which yields the notifications Windows posts: write once after registration
// and again when a blocked send can go on, read when new data came, close after the last read. Posted
// commands travel through an eventfd-backed queue. The loop waits in the kernel until there is work.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/events.h"

struct EventHandlers {
    void* context = nullptr;
    void (*onCommand)(void* context, int command) = nullptr;
    void (*onSocketEvent)(void* context, SocketHandle socket, int event) = nullptr;
    // Told, before an event is handled, the sockets of the next two events in the batch (kNoSocket past its
    // end), so that what those events read is fetched from memory meanwhile; optional.
    void (*onSocketEventsAhead)(void* context, SocketHandle next, SocketHandle afterNext) = nullptr;
};

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    static EventLoop* From(WindowHandle window) { return reinterpret_cast<EventLoop*>(window); }
    WindowHandle AsWindow() { return reinterpret_cast<WindowHandle>(this); }

    void SetHandlers(const EventHandlers& handlers) { this->handlers = handlers; }

    bool Watch(SocketHandle socket);
    void Unwatch(SocketHandle socket);
    void RequestRead(SocketHandle socket);
    void RequestWrite(SocketHandle socket);
    void PauseRead(SocketHandle socket);
    void ResumeRead(SocketHandle socket);
    void Post(int command);
    void StartCommandTimer(int command, int intervalMs);

    // A further descriptor (a signalfd, say) whose readiness calls back on the GUI thread.
    void WatchDescriptor(int fd, void (*callback)(void* context), void* context);

    // The epoll descriptor, for a toolkit's main loop to watch.
    int Descriptor() const { return epollFd; }

    // Waits up to timeoutMs (-1: until there is work) and dispatches what is ready.
    void DispatchReady(int timeoutMs);

    // Runs until Quit.
    void Run();
    void Quit() { quitting = true; }
    bool IsQuitting() const { return quitting; }

  private:
    struct ExtraSource {
        int fd;
        void (*callback)(void* context);
        void* context;
    };
    struct CommandTimer {
        EventLoop* loop;
        int fd;
        int command;
    };
    // What the loop knows of one descriptor number. The generation is written by the accept thread as it
    // registers a socket and read by the GUI thread for every event; the rest is the GUI thread's alone. A
    // close is held back while a read of the same registration is still queued: everything the client sent
    // before it closed is read first.
    struct SocketSlot {
        std::atomic<std::uint32_t> generation{0};
        std::uint32_t readQueuedFor = 0;
        std::uint32_t closeHeldFor = 0;
        // Flow control: read and end-of-stream interest are out of the registration while paused.
        std::uint32_t pausedFor = 0;
        std::uint32_t writeWantedFor = 0;
    };
    // Slots come in blocks made on first use that never move while the loop lives, so that reading a
    // generation takes no lock.
    static constexpr std::size_t kSlotsPerBlock = 1024;
    static constexpr std::size_t kSlotBlocks = 4096;

    static void OnCommandTimer(void* timer);

    void DispatchSocket(std::uint64_t tag, std::uint32_t events);
    // The socket of a socket event's tag; kNoSocket for any other event.
    SocketHandle SocketOfTag(std::uint64_t tag) const;
    void DispatchPosted();
    bool IsCurrent(std::uint64_t tag);
    // The slot of the descriptor number, or nullptr when none was ever made for it.
    SocketSlot* FindSlot(std::size_t fd) const;
    // The registration's slot when it is still current, or nullptr.
    SocketSlot* CurrentSlot(std::uint64_t tag) const;
    // The slot of a socket that is watched now, with the generation of its registration; nullptr when the
    // socket is not watched.
    SocketSlot* WatchedSlot(SocketHandle socket, std::uint32_t& generation) const;
    // Whether the registration's close must wait for its queued read; if so it is remembered.
    bool HoldCloseBehindRead(std::uint64_t tag);
    void TakeQueuedRead(std::uint64_t tag);
    // Whether a close held for the registration may go now: no further read was queued behind it.
    bool ReleaseHeldClose(std::uint64_t tag);
    // Sets the socket's registration to what its slot wants: read and close readiness unless paused, write
    // readiness while asked for. Changing it makes the kernel report what is ready at once.
    void Interest(std::uint64_t tag);

    int epollFd;
    int wakeFd;
    EventHandlers handlers;
    bool quitting = false;
    std::vector<ExtraSource> extraSources;
    std::vector<std::unique_ptr<CommandTimer>> timers;

    std::array<std::atomic<SocketSlot*>, kSlotBlocks> slotBlocks{};
    // Guards making slot blocks, the generation counter and the queues: the accept thread registers
    // sockets and posts.
    std::mutex mutex;
    std::uint32_t nextGeneration = 1;
    std::deque<int> commands;
    std::deque<std::uint64_t> readRequests;  // socket tags, as a registration carries them
};
