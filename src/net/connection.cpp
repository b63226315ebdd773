#include "net/connection.h"

#include <algorithm>
#include <cstring>

using namespace client_limits;

namespace {

// How many bytes follow the chunk's last NUL; the whole length when it holds none. A read usually ends on a
// NUL, which the first comparison finds; a chunk without any NUL (a long message in progress, or a client
// that never ends one) is passed over by memchr, not byte by byte.
std::int32_t AfterLastNul(const char* chunk, std::int32_t length) {
    if (chunk[length - 1] == '\0')
        return 0;
    if (std::memchr(chunk, '\0', static_cast<std::size_t>(length)) == nullptr)
        return length;
    std::int32_t after = 0;
    while (chunk[length - 1 - after] != '\0')
        ++after;
    return after;
}

// The length of the chunk up to and including its first NUL; the whole length when it holds none.
std::int32_t UpToFirstNul(const char* chunk, std::int32_t length) {
    const void* nul = std::memchr(chunk, '\0', static_cast<std::size_t>(length));
    return nul == nullptr ? length : static_cast<std::int32_t>(static_cast<const char*>(nul) - chunk) + 1;
}

}  // namespace

Connection::Connection(SocketHandle socket, std::uint32_t peerIpv4)
    : socket(socket),
      receiveBuffer(new char[kInitialCapacity]()),
      peerIpv4(peerIpv4),
      acceptedAt(std::chrono::steady_clock::now()),
      held(kInitialCapacity) {}

Connection::~Connection() {
    if (memory != nullptr) {
        memory->Remove(held);
        memory->Moved(socket, held, 0);
    }
}

void Connection::CountIn(ClientMemory* total) {
    memory = total;
    memory->Add(held);
    memory->Moved(socket, 0, held);
}

bool Connection::SendPending() {
    while (!output.empty()) {
        OutputBlock& block = output.front();
        int sent = SocketSend(socket, block.bytes.get() + block.begin, block.end - block.begin);
        if (sent <= 0)
            return sent == kSocketWouldBlock;
        lastOutputProgress = std::chrono::steady_clock::now();
        block.begin += sent;
        pendingLength -= sent;
        if (block.begin < block.end)
            return true;  // the socket took what it could
        Release(static_cast<std::size_t>(block.capacity));
        output.pop_front();
    }
    return true;
}

bool Connection::QueueAndSend(const char* data, std::int32_t length) {
    if (pendingLength > 0) {
        Queue(data, length);
        return SendPending();
    }
    int sent = SocketSend(socket, data, length);
    if (sent == length)
        return true;
    std::int32_t taken = std::max(sent, 0);
    Queue(data + taken, length - taken);
    return sent > 0 || sent == kSocketWouldBlock;
}

void Connection::Queue(const char* data, std::int32_t length) {
    if (pendingLength == 0)
        lastOutputProgress = std::chrono::steady_clock::now();
    pendingLength += length;
    while (length > 0) {
        if (output.empty() || output.back().end == output.back().capacity) {
            // A little output waiting gets a small block; a peer that falls behind gets full ones.
            std::int32_t capacity = std::clamp(pendingLength, kInitialCapacity, kOutputBlock);
            output.push_back({std::unique_ptr<char[]>(new char[capacity]), capacity, 0, 0});
            Hold(static_cast<std::size_t>(capacity));
        }
        OutputBlock& block = output.back();
        std::int32_t taken = std::min(length, block.capacity - block.end);
        std::memcpy(block.bytes.get() + block.end, data, taken);
        block.end += taken;
        data += taken;
        length -= taken;
    }
}

void Connection::ReleaseHandedOut() {
    if (readOffset != receiveLength)
        return;
    readOffset = 0;
    receiveLength = 0;
    if (receiveCapacity > kKeptReceiveCapacity) {
        receiveBuffer.reset(new char[kInitialCapacity]);
        Release(static_cast<std::size_t>(receiveCapacity - kInitialCapacity));
        receiveCapacity = kInitialCapacity;
    }
}

void Connection::MakeReceiveRoom() {
    if (receiveLength < receiveCapacity)
        return;
    std::int32_t held = receiveLength - readOffset;
    if (held > receiveCapacity / 2) {
        // Doubling keeps the copying linear in what a long message brings.
        GrowReceiveBuffer(2 * receiveCapacity);
        return;
    }
    std::memmove(receiveBuffer.get(), receiveBuffer.get() + readOffset, held);
    receiveLength = held;
    readOffset = 0;
}

void Connection::GrowReceiveBuffer(std::int32_t capacity) {
    std::int32_t held = receiveLength - readOffset;
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::memcpy(grown.get(), receiveBuffer.get() + readOffset, held);
    receiveBuffer = std::move(grown);
    Hold(static_cast<std::size_t>(capacity - receiveCapacity));
    receiveCapacity = capacity;
    receiveLength = held;
    readOffset = 0;
}

void Connection::AppendReceived(const char* data, std::int32_t length) {
    std::int32_t capacity = receiveCapacity;
    while (capacity < receiveLength + length)
        capacity *= 2;
    if (capacity > receiveCapacity)
        GrowReceiveBuffer(capacity);
    std::memcpy(receiveBuffer.get() + receiveLength, data, length);
    receiveLength += length;
}

void Connection::KeepOwnCopy() {
    if (borrowedLength == 0)
        return;
    ReleaseHandedOut();
    AppendReceived(borrowed, borrowedLength);
    borrowed = nullptr;
    borrowedLength = 0;
}

bool Connection::ReceiveAvailable(char* scratch) {
    morePending = false;
    KeepOwnCopy();
    ReleaseHandedOut();
    std::int32_t readThisCall = 0;
    for (;;) {
        // Past the budget, read in this call or held from earlier ones, only the message in progress is
        // finished; the boundary it ends on lets everything held go out.
        bool budgetSpent = readThisCall >= kReadBudget || UnreadLength() >= kReadBudget;
        if (budgetSpent && endsOnNul) {
            morePending = true;
            return true;
        }
        // Before it is paired nothing a client sends goes anywhere: what it holds is bounded.
        if (!paired && UnreadLength() >= kMaxBeforePairing) {
            overflowed = true;
            return false;
        }
        // With nothing held the read may land in the scratch buffer: it holds one whole budget.
        bool intoScratch = scratch != nullptr && UnreadLength() == 0 && !budgetSpent;
        char* free = scratch;
        std::int32_t room = kReadBudget;
        if (!intoScratch) {
            MakeReceiveRoom();
            free = receiveBuffer.get() + receiveLength;
            room = receiveCapacity - receiveLength;
        }
        // The budget bounds one read, so a client that is not paired never holds more than it may.
        if (!budgetSpent)
            room = std::min(room, kReadBudget - std::max(readThisCall, UnreadLength()));
        int got;
        if (budgetSpent) {
            // Finish the message in progress and no more: look ahead for its NUL, take bytes up to it.
            got = SocketPeek(socket, free, room);
            if (got > 0) {
                got = SocketReceive(socket, free, UpToFirstNul(free, got));
            }
        } else {
            got = SocketReceive(socket, free, room);
        }
        if (got <= 0)
            return endsOnNul;
        // A read that did not fill the room emptied the socket: asking again would only hear "would block",
        // and whatever arrives later brings its own read notification.
        bool drained = got < room && !budgetSpent;
        readThisCall += got;
        // Only the new bytes are scanned: the cost stays linear in what the client sends.
        std::int32_t afterLastNul = AfterLastNul(free, got);
        bool messageStarted = afterLastNul == got ? unterminatedLength == 0 : afterLastNul > 0;
        unterminatedLength = afterLastNul == got ? unterminatedLength + got : afterLastNul;
        if (messageStarted && !paired)
            partialMessageSince = std::chrono::steady_clock::now();
        endsOnNul = afterLastNul == 0;
        if (!intoScratch) {
            receiveLength += got;
        } else if (endsOnNul) {
            borrowed = free;
            borrowedLength = got;
        } else {
            // A message in progress is kept until its end comes, and the messages before it with it.
            AppendReceived(free, got);
        }
        if (unterminatedLength > kMaxUnterminated) {
            overflowed = true;
            return false;
        }
        if (drained)
            return endsOnNul;
    }
}

std::int32_t Connection::NextMessage(const char** message) {
    if (borrowedLength > 0) {
        std::int32_t length = UpToFirstNul(borrowed, borrowedLength);
        *message = borrowed;
        borrowed += length;
        borrowedLength -= length;
        return length;
    }
    if (readOffset == receiveLength)
        return -1;
    const char* start = receiveBuffer.get() + readOffset;
    const void* nul = std::memchr(start, '\0', receiveLength - readOffset);
    if (nul == nullptr)
        return -1;  // only reachable when called against the boundary rule
    std::int32_t length = static_cast<std::int32_t>(static_cast<const char*>(nul) - start) + 1;
    *message = start;
    readOffset += length;
    return length;
}

std::int32_t Connection::NextMessages(const char** messages) {
    std::int32_t length = UnreadLength() - unterminatedLength;
    if (length <= 0)
        return -1;
    if (borrowedLength > 0) {
        // A borrowed run holds whole messages only, and nothing else is held beside it.
        *messages = borrowed;
        borrowed = nullptr;
        borrowedLength = 0;
        return length;
    }
    *messages = receiveBuffer.get() + readOffset;
    readOffset += length;
    return length;
}

void Connection::StartDrain(bool settlesRelay) {
    draining = true;
    this->settlesRelay = settlesRelay;
    readPaused = false;
    closeDeferred = false;
    lastOutputProgress = std::chrono::steady_clock::now();
    receiveBuffer.reset();
    borrowed = nullptr;
    borrowedLength = 0;
    Release(static_cast<std::size_t>(receiveCapacity));
    receiveCapacity = 0;
    receiveLength = 0;
    readOffset = 0;
    unterminatedLength = 0;
    endsOnNul = false;
}

bool Connection::DiscardInput() {
    morePending = false;
    char scratch[16 * 1024];
    for (std::int32_t discarded = 0; discarded < kReadBudget;) {
        int got = SocketReceive(socket, scratch, sizeof scratch);
        if (got == kSocketWouldBlock)
            return true;
        if (got <= 0)
            return false;
        discarded += got;
    }
    morePending = true;
    return true;
}
