#pragma once
// The bytes held for all clients together (their receive buffers, their pending output, the output still
// owed to clients whose partner left), against one budget. Every buffer change adds or subtracts its size
// here, under the server's lock: the relay pays one addition per buffer it takes or gives back, and never a
// scan. Only past the budget is the table searched for the largest holder.

#include <cstddef>
#include <cstdint>

class ClientMemory {
  public:
    void Add(std::size_t bytes) {
        held += bytes;
        if (held > peak)
            peak = held;
    }
    void Remove(std::size_t bytes) { held -= bytes; }

    std::size_t Held() const { return held; }
    std::size_t Budget() const { return budget; }
    void SetBudget(std::size_t bytes) { budget = bytes; }
    bool OverBudget() const { return held > budget; }

    // Whether enough was given back since the last time this said so that the allocator should return
    // its free pages to the system: after an attack, not on every busy second of a healthy relay.
    bool ShouldReturnFreedMemory() {
        constexpr std::size_t kWorthReturning = 1 << 20;
        if (peak - held < kWorthReturning)
            return false;
        peak = held;
        return true;
    }

  private:
    std::size_t held = 0;
    std::size_t peak = 0;
    std::size_t budget = SIZE_MAX;
};
