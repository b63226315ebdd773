#pragma once
// How fast one address may open connections: a token bucket per address, kept as the time at which its
// bucket will be full again. One host looping connect and close would otherwise write a log line and two
// status lines per loop, thousands a second, without ever holding more than one connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

class ConnectRateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // burst connections at once, then perSecond; both at least 1.
    void Set(std::size_t burst, std::size_t perSecond);
    // Whether the address may open one more connection now; takes it from the address's bucket when it may.
    bool Admit(std::uint32_t ipv4, Clock::time_point now);
    // Addresses whose bucket is not full: only they are remembered.
    std::size_t Remembered() const { return fullAt.size(); }

  private:
    // Forgets every address whose bucket has filled up again, at most once a second: the memory held is
    // bounded by the addresses seen within the time a bucket takes to fill.
    void ForgetFilled(Clock::time_point now);

    Clock::duration interval = Clock::duration::zero();   // the time one connection's token takes to return
    Clock::duration burstSpan = Clock::duration::zero();  // the time an empty bucket takes to fill
    std::unordered_map<std::uint32_t, Clock::time_point> fullAt;
    Clock::time_point nextSweep{};
};
