#include "net/connect_rate_limit.h"

#include <algorithm>

void ConnectRateLimit::Set(std::size_t burst, std::size_t perSecond) {
    interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
               static_cast<Clock::rep>(std::max<std::size_t>(perSecond, 1));
    burstSpan = interval * static_cast<Clock::rep>(std::max<std::size_t>(burst, 1));
}

bool ConnectRateLimit::Admit(std::uint32_t ipv4, Clock::time_point now) {
    if (interval == Clock::duration::zero())
        return true;  // never set: no limit
    ForgetFilled(now);
    auto entry = fullAt.try_emplace(ipv4, now).first;
    Clock::time_point full = std::max(entry->second, now);
    // The bucket holds (burstSpan - (full - now)) / interval tokens; one more connection needs a whole one.
    if (full - now + interval > burstSpan)
        return false;
    entry->second = full + interval;
    return true;
}

void ConnectRateLimit::ForgetFilled(Clock::time_point now) {
    if (now < nextSweep)
        return;
    nextSweep = now + std::chrono::seconds(1);
    for (auto entry = fullAt.begin(); entry != fullAt.end();) {
        if (entry->second <= now)
            entry = fullAt.erase(entry);
        else
            ++entry;
    }
}
