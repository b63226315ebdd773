/*
 * Stands in for the Windows window on Linux: one epoll instance carries the watched sockets, an
 * eventfd that wakes it for posted commands and queued reads, and extra descriptors such as
 * command timers. Each watched socket gets a numbered slot whose generation is built into every
 * epoll tag, so an event or request left over from a closed socket is dropped once its number is
 * reused. Run on the loop's thread dispatches batches; the other threads only call Watch, Post and
 * RequestRead, which take the mutex and write the eventfd. A read queued by RequestRead is
 * answered after the current batch, and a close that arrives while it waits is held until it has
 * run.
 */
#include "platform/posix/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Tags above every socket tag; a socket tag is generation << 32 | descriptor with a generation >= 1.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kExtraTagBase = 1;

std::uint64_t SocketTag(std::uint32_t generation, SocketHandle socket) {
    // The generation fills the high half and the descriptor the low half: generation 3 and
    // descriptor 7 give 3 << 32 | 7 = 12884901895.
    return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint32_t>(socket);
}

}  // namespace

// The wake descriptor is registered under tag 0, the only tag DispatchReady sends to
// DispatchPosted.
EventLoop::EventLoop()
    : epollFd(::epoll_create1(EPOLL_CLOEXEC)), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
}

// Slot blocks, timer descriptors and the loop's own two descriptors are released here; other
// descriptors given to WatchDescriptor are left open.
EventLoop::~EventLoop() {
    for (std::atomic<SocketSlot*>& block : slotBlocks)
        delete[] block.load();
    for (const auto& timer : timers)
        ::close(timer->fd);
    ::close(wakeFd);
    ::close(epollFd);
}

// Slots live in blocks of kSlotsPerBlock that are allocated when first needed; a descriptor past
// the last block, or in a block not yet made, has no slot.
EventLoop::SocketSlot* EventLoop::FindSlot(std::size_t fd) const {
    if (fd >= kSlotsPerBlock * kSlotBlocks)
        return nullptr;
    SocketSlot* block = slotBlocks[fd / kSlotsPerBlock].load(std::memory_order_acquire);
    return block == nullptr ? nullptr : &block[fd % kSlotsPerBlock];
}

// Null when the tag's generation is no longer the slot's, which is the case after Unwatch or a
// later Watch of the same number.
EventLoop::SocketSlot* EventLoop::CurrentSlot(std::uint64_t tag) const {
    SocketSlot* slot = FindSlot(static_cast<std::uint32_t>(tag));
    std::uint32_t generation = static_cast<std::uint32_t>(tag >> 32);
    return slot != nullptr && slot->generation.load(std::memory_order_acquire) == generation ? slot : nullptr;
}

// A generation of 0 marks a slot that is not watched.
EventLoop::SocketSlot* EventLoop::WatchedSlot(SocketHandle socket, std::uint32_t& generation) const {
    SocketSlot* slot = FindSlot(static_cast<std::size_t>(socket));
    generation = slot == nullptr ? 0 : slot->generation.load(std::memory_order_acquire);
    return generation == 0 ? nullptr : slot;
}

bool EventLoop::Watch(SocketHandle socket) {
    std::size_t fd = static_cast<std::size_t>(socket);
    if (fd >= kSlotsPerBlock * kSlotBlocks)
        return false;
    std::uint32_t generation;
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::atomic<SocketSlot*>& block = slotBlocks[fd / kSlotsPerBlock];
        // The block is made under the mutex, so two threads watching sockets in one new block
        // never both allocate it; the release store lets other threads reading without the lock
        // see a complete block.
        if (block.load(std::memory_order_relaxed) == nullptr)
            block.store(new SocketSlot[kSlotsPerBlock], std::memory_order_release);
        // Generation 0 is skipped on wrap-around: it means unwatched, and it would make a socket
        // tag fall below the tags of the wake descriptor and the extra sources.
        generation = nextGeneration++;
        if (nextGeneration == 0)
            nextGeneration = 1;
    }
    // The generation is published before the descriptor joins epoll, so the first event it raises
    // already finds its tag current.
    FindSlot(fd)->generation.store(generation, std::memory_order_release);
    epoll_event event{};
    // Edge-triggered: each readiness change is reported once, so a handler must drain or queue a
    // further read itself.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = SocketTag(generation, socket);
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
}

// Rebuilds the whole interest mask from the slot's marks and re-arms it. Re-arming makes the
// kernel report again whatever is ready now, which is how ResumeRead delivers data that came in
// while the socket was paused.
void EventLoop::Interest(std::uint64_t tag) {
    SocketSlot* slot = CurrentSlot(tag);
    if (slot == nullptr)
        return;
    std::uint32_t generation = static_cast<std::uint32_t>(tag >> 32);
    epoll_event event{};
    // Marks are compared with the generation rather than tested as flags, so a mark left by an
    // earlier socket with the same number has no effect.
    event.events = EPOLLET | (slot->pausedFor == generation ? 0u : EPOLLIN | EPOLLRDHUP) |
                   (slot->writeWantedFor == generation ? EPOLLOUT : 0u);
    event.data.u64 = tag;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, static_cast<int>(static_cast<std::uint32_t>(tag)), &event);
}

void EventLoop::RequestWrite(SocketHandle socket) {
    std::uint32_t generation;
    SocketSlot* slot = WatchedSlot(socket, generation);
    if (slot == nullptr)
        return;
    // Cleared again by DispatchSocket when the write notification is delivered.
    slot->writeWantedFor = generation;
    Interest(SocketTag(generation, socket));
}

void EventLoop::PauseRead(SocketHandle socket) {
    std::uint32_t generation;
    SocketSlot* slot = WatchedSlot(socket, generation);
    if (slot == nullptr)
        return;
    slot->pausedFor = generation;
    Interest(SocketTag(generation, socket));
}

// The kernel reports again, at once, what became ready while paused: data, then the end of the stream,
// both as one event in which the read comes first.
void EventLoop::ResumeRead(SocketHandle socket) {
    std::uint32_t generation;
    SocketSlot* slot = WatchedSlot(socket, generation);
    if (slot == nullptr || slot->pausedFor != generation)
        return;
    // A resume without a matching pause does nothing, so the mask is never re-armed needlessly.
    slot->pausedFor = 0;
    Interest(SocketTag(generation, socket));
}

// Zeroing the generation first makes events of this socket that are already fetched in the current
// batch fail IsCurrent.
void EventLoop::Unwatch(SocketHandle socket) {
    if (SocketSlot* slot = FindSlot(static_cast<std::size_t>(socket)))
        slot->generation.store(0, std::memory_order_release);
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

void EventLoop::RequestRead(SocketHandle socket) {
    std::uint32_t generation;
    SocketSlot* slot = WatchedSlot(socket, generation);
    // At most one queued read per socket and generation; a second request before the first is
    // served is dropped.
    if (slot == nullptr || slot->readQueuedFor == generation)
        return;
    slot->readQueuedFor = generation;
    {
        std::lock_guard<std::mutex> guard(mutex);
        readRequests.push_back(SocketTag(generation, socket));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
}

// Called when a close arrives while a read is queued: the close is noted rather than delivered, so
// the read comes first.
bool EventLoop::HoldCloseBehindRead(std::uint64_t tag) {
    SocketSlot* slot = CurrentSlot(tag);
    if (slot == nullptr || slot->readQueuedFor != static_cast<std::uint32_t>(tag >> 32))
        return false;
    slot->closeHeldFor = slot->readQueuedFor;
    return true;
}

// Uses FindSlot, not CurrentSlot, and clears the mark only if it belongs to the tag's generation,
// so a mark set by a newer socket with the same number is kept.
void EventLoop::TakeQueuedRead(std::uint64_t tag) {
    SocketSlot* slot = FindSlot(static_cast<std::uint32_t>(tag));
    if (slot != nullptr && slot->readQueuedFor == static_cast<std::uint32_t>(tag >> 32))
        slot->readQueuedFor = 0;
}

// The close is released only if the read handler did not queue another read; otherwise it stays
// held for that later read.
bool EventLoop::ReleaseHeldClose(std::uint64_t tag) {
    SocketSlot* slot = CurrentSlot(tag);
    std::uint32_t generation = static_cast<std::uint32_t>(tag >> 32);
    if (slot == nullptr || slot->closeHeldFor != generation || slot->readQueuedFor == generation)
        return false;
    slot->closeHeldFor = 0;
    return true;
}

void EventLoop::Post(int command) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        commands.push_back(command);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
}

void EventLoop::WatchDescriptor(int fd, void (*callback)(void* context), void* context) {
    epoll_event event{};
    event.events = EPOLLIN;
    // Extra sources are only appended, so index plus kExtraTagBase stays a valid tag; these tags
    // lie below 1 << 32, beneath every socket tag.
    event.data.u64 = kExtraTagBase + extraSources.size();
    extraSources.push_back({fd, callback, context});
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

bool EventLoop::IsCurrent(std::uint64_t tag) {
    return CurrentSlot(tag) != nullptr;
}

void EventLoop::StartCommandTimer(int command, int intervalMs) {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return;
    // intervalMs 1500 gives 1 s and 500000000 ns; the first expiry comes after one whole interval,
    // and 0 leaves the timer disarmed.
    itimerspec interval{};
    interval.it_interval.tv_sec = intervalMs / 1000;
    interval.it_interval.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000;
    interval.it_value = interval.it_interval;
    ::timerfd_settime(fd, 0, &interval, nullptr);
    timers.push_back(std::make_unique<CommandTimer>(CommandTimer{this, fd, command}));
    WatchDescriptor(fd, &EventLoop::OnCommandTimer, timers.back().get());
}

// The read empties the expiration count, so several intervals that pass while the loop is busy
// produce a single command.
void EventLoop::OnCommandTimer(void* context) {
    auto* timer = static_cast<CommandTimer*>(context);
    std::uint64_t expirations;
    if (::read(timer->fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
        return;
    timer->loop->handlers.onCommand(timer->loop->handlers.context, timer->command);
}

void EventLoop::DispatchSocket(std::uint64_t tag, std::uint32_t events) {
    SocketHandle socket = static_cast<std::uint32_t>(tag);
    // Each kind is checked against the generation again: an earlier handler (of this event or of this
    // batch) may have closed the socket, and the accept thread may already have reused its number.
    if ((events & (EPOLLIN | EPOLLERR)) && IsCurrent(tag))
        handlers.onSocketEvent(handlers.context, socket, kSocketRead);
    if ((events & EPOLLOUT) && IsCurrent(tag)) {
        // Write readiness is wanted only while output waits: otherwise every acknowledgement from the peer
        // would wake the loop. Sending asks for it again when it has to leave bytes behind.
        CurrentSlot(tag)->writeWantedFor = 0;
        Interest(tag);
        handlers.onSocketEvent(handlers.context, socket, kSocketWrite);
    }
    // A read that stopped at its budget is still queued: the close waits behind it, as on Windows, where
    // the close arrives after the last read.
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && IsCurrent(tag) && !HoldCloseBehindRead(tag)) {
        handlers.onSocketEvent(handlers.context, socket, kSocketClose);
    }
}

void EventLoop::DispatchPosted() {
    std::uint64_t count;
    // Reading the eventfd resets its counter; all requests posted so far are taken from the queues
    // below, however many writes woke it.
    [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
    std::deque<int> ready;
    std::deque<std::uint64_t> reads;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The queues are swapped out under the lock and handled without it, so handlers may post
        // or queue reads, which land in the next round.
        ready.swap(commands);
        reads.swap(readRequests);
    }
    for (int command : ready) {
        if (quitting)
            return;
        handlers.onCommand(handlers.context, command);
    }
    for (std::uint64_t tag : reads) {
        if (quitting)
            return;
        // The queued mark is cleared before the read handler runs, so the handler can queue a
        // further read for the same socket.
        TakeQueuedRead(tag);
        SocketHandle socket = static_cast<std::uint32_t>(tag);
        if (IsCurrent(tag))
            handlers.onSocketEvent(handlers.context, socket, kSocketRead);
        if (ReleaseHeldClose(tag))
            handlers.onSocketEvent(handlers.context, socket, kSocketClose);
    }
}

SocketHandle EventLoop::SocketOfTag(std::uint64_t tag) const {
    // Tags of the wake descriptor and the extra sources name no socket.
    return tag < kExtraTagBase + extraSources.size() ? kNoSocket : static_cast<std::uint32_t>(tag);
}

void EventLoop::DispatchReady(int timeoutMs) {
    epoll_event events[256];
    int count = ::epoll_wait(epollFd, events, 256, timeoutMs);
    // Once a handler has ended the program, the rest of the batch is for a window that is gone.
    for (int i = 0; i < count && !quitting; ++i) {
        // With hundreds of connections, each socket's records have left the processor's cache by the time
        // its next event comes: the next events' are fetched while this one is handled.
        if (i + 1 < count) {
            SocketHandle next = SocketOfTag(events[i + 1].data.u64);
            SocketHandle afterNext = i + 2 < count ? SocketOfTag(events[i + 2].data.u64) : kNoSocket;
            // FindSlot gives null for a tag that names no socket; prefetching a null address does
            // not fault.
            __builtin_prefetch(FindSlot(next));
            if (handlers.onSocketEventsAhead != nullptr)
                handlers.onSocketEventsAhead(handlers.context, next, afterNext);
        }
        std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            DispatchPosted();
        } else if (tag < kExtraTagBase + extraSources.size()) {
            const ExtraSource& source = extraSources[tag - kExtraTagBase];
            source.callback(source.context);
        } else {
            DispatchSocket(tag, events[i].events);
        }
    }
}

void EventLoop::Run() {
    // Blocks without a timeout; a posted command or timer wakes it, and setting quitting ends the
    // loop after the current dispatch.
    while (!quitting)
        DispatchReady(-1);
}

bool WatchSocket(WindowHandle window, SocketHandle socket) {
    return EventLoop::From(window)->Watch(socket);
}

void UnwatchSocket(WindowHandle window, SocketHandle socket) {
    EventLoop::From(window)->Unwatch(socket);
}

void RequestReadNotification(WindowHandle window, SocketHandle socket) {
    EventLoop::From(window)->RequestRead(socket);
}

void RequestWriteNotification(WindowHandle window, SocketHandle socket) {
    EventLoop::From(window)->RequestWrite(socket);
}

void PauseReadNotifications(WindowHandle window, SocketHandle socket) {
    EventLoop::From(window)->PauseRead(socket);
}

// closeDue goes unused: re-arming the epoll interest makes the kernel report the pending end of
// stream again.
void ResumeReadNotifications(WindowHandle window, SocketHandle socket, bool) {
    EventLoop::From(window)->ResumeRead(socket);
}

void PostCommand(WindowHandle window, int command) {
    EventLoop::From(window)->Post(command);
}

void StartCommandTimer(WindowHandle window, int command, int intervalMs) {
    EventLoop::From(window)->StartCommandTimer(command, intervalMs);
}
