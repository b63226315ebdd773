#pragma once
// The bytes held for all clients together (their receive buffers, their pending output, the output still
// owed to clients whose partner left), against one budget. Every buffer change adds or subtracts its size
// here, under the server's lock: the relay pays one addition per buffer it takes or gives back, and never a
// scan. The few connections that hold more than kLargeHolder are kept apart, so that past the budget only
// they are looked at, never every connection.

#include <cstddef>
#include <cstdint>
#include <set>

#include "platform/socket.h"

class ClientMemory {
  public:
    // A client that holds no more than this (a message or two in flight) is not worth shedding.
    static constexpr std::size_t kLargeHolder = 16 * 1024;

    void Add(std::size_t bytes) {
        held += bytes;
        if (held > peak)
            peak = held;
    }
    void Remove(std::size_t bytes) { held -= bytes; }
    // One connection's holding moved from before to after bytes.
    void Moved(SocketHandle socket, std::size_t before, std::size_t after) {
        if (before <= kLargeHolder && after > kLargeHolder)
            largeHolders.insert(socket);
        else if (before > kLargeHolder && after <= kLargeHolder)
            largeHolders.erase(socket);
    }
    const std::set<SocketHandle>& LargeHolders() const { return largeHolders; }

    std::size_t Held() const { return held; }
    std::size_t Budget() const { return budget; }
    void SetBudget(std::size_t bytes) { budget = bytes; }
    bool OverBudget() const { return held > budget; }

    // Asked once a second: whether enough was given back that the allocator should return its free pages to
    // the system. Only once the total has stayed down for kQuietTicks: pages given back while pairs come
    // and go would be faulted in again at once, which cost half the CPU under a steady load.
    bool ShouldReturnFreedMemory() {
        constexpr std::size_t kWorthReturning = 1 << 20;
        constexpr std::size_t kSmallGrowth = 64 * 1024;
        constexpr int kQuietTicks = 5;
        quietTicks = held <= lastTickHeld + kSmallGrowth ? quietTicks + 1 : 0;
        lastTickHeld = held;
        if (peak - held < kWorthReturning || quietTicks < kQuietTicks)
            return false;
        peak = held;
        return true;
    }

  private:
    std::size_t held = 0;
    std::size_t peak = 0;
    std::size_t lastTickHeld = 0;
    int quietTicks = 0;
    std::set<SocketHandle> largeHolders;
    std::size_t budget = SIZE_MAX;
};
