// The per-address bucket of new connections, on a clock of the test's own.

#include "net/connect_rate_limit.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ConnectRateLimitTest, BurstThenRateAndFilledBucketsAreForgotten) {
    ConnectRateLimit limit;
    limit.Set(4, 2);
    ConnectRateLimit::Clock::time_point now{seconds(100)};
    int admitted = 0;
    for (int i = 0; i < 10; ++i)
        admitted += limit.Admit(1, now);
    EXPECT_EQ(admitted, 4);
    EXPECT_FALSE(limit.Admit(1, now + milliseconds(499)));
    EXPECT_TRUE(limit.Admit(1, now + milliseconds(500)));
    EXPECT_FALSE(limit.Admit(1, now + milliseconds(999)));
    EXPECT_TRUE(limit.Admit(2, now)) << "another address has a bucket of its own";

    // Thousands of addresses that connect once each are remembered only until their buckets fill.
    for (std::uint32_t address = 10; address < 5010; ++address)
        limit.Admit(address, now + seconds(1));
    EXPECT_GE(limit.Remembered(), 5000u);
    limit.Admit(7, now + seconds(4));
    EXPECT_EQ(limit.Remembered(), 1u);
    // A bucket that filled again allows a whole burst.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limit.Admit(1, now + seconds(4)));
    EXPECT_FALSE(limit.Admit(1, now + seconds(4)));
}

TEST(ConnectRateLimitTest, UnsetLimitsNothing) {
    ConnectRateLimit limit;
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(limit.Admit(1, ConnectRateLimit::Clock::time_point{}));
    EXPECT_EQ(limit.Remembered(), 0u);
}

}  // namespace
