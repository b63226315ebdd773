// One budget over the bytes held for all clients: past it the clients that hold much and relay nothing go
// first, active pairs never notice, and a client that is not paired holds no more than one before its
// hello.

#include <sys/socket.h>

#include <thread>

#include "net/client_limits.h"
#include "support/server_fixture.h"

namespace {

using namespace std::string_literals;

HelloFields Hello(std::u16string name, std::u16string key) {
    HelloFields f;
    f.name = std::move(name);
    f.key = std::move(key);
    return f;
}

class MemoryBudgetTest : public ServerFixture {
  protected:
    static constexpr std::size_t kBudget = 2 << 20;
    void SetUp() override {
        connectSettings = "MaxBufferedMiB=2\n";
        ServerFixture::SetUp();
    }
};

// Waiting Players that park a message without its end crowd the budget; an honest pair that sends one
// large message is active, and goes on: the parked holders relay nothing and are shed first, with a reset.
TEST_F(MemoryBudgetTest, AnHonestPairSurvivesABudgetCrowdedByParkedWaitingHolders) {
    EXPECT_EQ(application->ClientMemoryBudget(), kBudget);
    TcpClient honest = Join(Hello(u"h", u"00000001")), partner = Join(Hello(u"g", u"00000001"));
    ASSERT_EQ(partner.Receive(11, pump), kStart);
    ASSERT_EQ(honest.Receive(11, pump), kStart);
    std::vector<TcpClient> parked;
    std::string parkedBytes(63 * 1024, 'w');
    for (int i = 0; i < 40; ++i) {
        std::u16string key = u"1" + std::u16string(7 - std::to_string(i).size(), u'0');
        for (char digit : std::to_string(i))
            key += static_cast<char16_t>(digit);
        parked.push_back(Join(Hello(u"w" + key, key)));
        parked.back().Send(parkedBytes);
        Settle();
    }
    EXPECT_LE(application->BytesHeldForClients(), kBudget);

    std::string large(200 * 1024, 'l');
    large.back() = '\0';
    std::thread sending([&] { honest.Send(large); });
    EXPECT_TRUE(partner.Receive(large.size(), pump) == large);
    sending.join();
    EXPECT_LE(application->BytesHeldForClients(), kBudget);
    partner.Send("pong\0"s);
    EXPECT_EQ(honest.Receive(5, pump), "pong\0"s);
    std::string log = Log();
    EXPECT_EQ(log.find(" x\r\n"), std::string::npos) << log;
    int shed = 0;
    for (TcpClient& client : parked) {
        char byte;
        shed += ::recv(client.Fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET ? 1 : 0;
    }
    EXPECT_GT(shed, 0) << "the budget was never reached";
    EXPECT_EQ(application->PlayerCount(), 2u + parked.size() - static_cast<std::size_t>(shed));
}

TEST_F(MemoryBudgetTest, AWaitingPlayerHoldsNoMoreThanBeforeItsHello) {
    TcpClient waiting = Join(Hello(u"w", u"00000001"));
    ASSERT_EQ(application->PlayerCount(), 1u);
    // Nothing a waiting Player sends goes anywhere: a message without end past the bound closes it.
    std::string endless(128 * 1024, 'e');
    ::send(waiting.Fd(), endless.data(), endless.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_TRUE(waiting.WaitClosed(pump));
    EXPECT_EQ(application->PlayerCount(), 0u);

    // Once paired, a message of any allowed size passes.
    TcpClient a = Join(Hello(u"a", u"00000002")), b = Join(Hello(u"b", u"00000002"));
    ASSERT_EQ(a.Receive(11, pump), kStart);
    std::string large(512 * 1024, 'l');
    large.back() = '\0';
    std::thread sending([&] { a.Send(large); });
    EXPECT_TRUE(b.Receive(11 + large.size(), pump, 20000) == kStart + large);
    sending.join();
}

// A waiting Player's message without its end is held for the hello's time limit at most: the Player that
// parks one is reset with its disconnect line, one that keeps ending its messages stays.
class WaitingInputTimeLimitTest : public ServerFixture {
  protected:
    void SetUp() override {
        connectSettings = "HelloTimeout=1\n";
        ServerFixture::SetUp();
    }
};

TEST_F(WaitingInputTimeLimitTest, AParkedMessageIsHeldForTheHelloTimeoutAtMost) {
    TcpClient parker = Join(Hello(u"parker", u"00000001")), chatter = Join(Hello(u"chatter", u"00000002"));
    ASSERT_EQ(application->PlayerCount(), 2u);
    parker.Send("never ended"s);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    while (std::chrono::steady_clock::now() < until) {
        // Each message ends, but the next one begins in the same send.
        chatter.Send("tick\0to"s);
        PumpUntil([] { return false; }, 100);
        chatter.Send("ck\0"s);
        PumpUntil([] { return false; }, 100);
    }
    EXPECT_EQ(application->PlayerCount(), 1u);
    bool reset = false;
    char byte;
    reset = ::recv(parker.Fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
    EXPECT_TRUE(reset) << "the parked message was thrown away: the client must not see an orderly end";
    EXPECT_NE(Log().find("s : parker *1\r\n"), std::string::npos) << Log();
    EXPECT_TRUE(chatter.StaysQuiet(10));
}

// Every way a connection ends gives back to the count all it held, drains included: a total that drifts
// would shed healthy clients, or never shed at all.
TEST_F(MemoryBudgetTest, EveryWayAConnectionEndsGivesItsBytesBack) {
    auto expectNothingHeld = [&](const char* how) {
        EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 0; })) << how;
        EXPECT_EQ(application->BytesHeldForClients(), 0u) << how;
    };
    { TcpClient silent(port); }
    expectNothingHeld("a client that leaves before its hello");
    { TcpClient rejected = JoinWith("\x05no\0"s); }
    expectNothingHeld("a rejected hello");
    { TcpClient waiting = Join(Hello(u"w", u"00000001")); }
    expectNothingHeld("a waiting Player that leaves");
    {
        TcpClient a = Join(Hello(u"a", u"00000002")), b = Join(Hello(u"b", u"00000002"));
        ASSERT_EQ(a.Receive(11, pump), kStart);
        a.Send(std::string(client_limits::kMaxUnterminated + 1, 'u'));
        EXPECT_TRUE(b.WaitClosed(pump));
    }
    expectNothingHeld("a pair dropped for a message without end");

    // A partner that leaves while output is owed to a client that does not read yet: the drain ends when
    // the client has it all, when it resets, or at the drain's deadline. The leaver sends 8 KiB at a time
    // until the system's buffers towards the client are full and the server holds some of it, far below
    // the point where the leaver would be held back, so its end comes through while the client reads
    // nothing.
    auto pendingForSurvivor = [&] {
        StatusSnapshot snapshot = application->TakeStatusSnapshot(SnapshotDetail::kEveryPlayer);
        for (const PairView& pair : snapshot.pairs) {
            for (const PlayerView* player : {&pair.first, &pair.second})
                if (player->name == u"s")
                    return player->outputPending;
        }
        return std::uint64_t{0};
    };
    enum class End { kDelivered, kReset, kDeadline };
    for (End end : {End::kDelivered, End::kReset, End::kDeadline}) {
        TcpClient leaver = Join(Hello(u"l", u"00000003"));
        TcpClient survivor;
        survivor.Open();
        int small = 4096;
        ::setsockopt(survivor.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(survivor.Connect(port));
        survivor.Send(FirstMessage(Hello(u"s", u"00000003")));
        ASSERT_EQ(leaver.Receive(11, pump), kStart);
        std::uint64_t relayedBefore = application->Counters().bytesRelayed;
        std::string owed;
        for (int i = 0; pendingForSurvivor() == 0; ++i) {
            ASSERT_LT(i, 1000) << "the system's buffers towards the client never filled";
            std::string chunk;
            for (int j = 0; j < 8; ++j)
                chunk += std::string(1023, static_cast<char>('a' + (i + j) % 26)) + '\0';
            ASSERT_TRUE(leaver.Send(chunk));
            owed += chunk;
            ASSERT_TRUE(PumpUntil(
                [&] { return application->Counters().bytesRelayed - relayedBefore == owed.size(); }));
        }
        ASSERT_EQ(application->Server()->PausedCount(), 0u) << "the leaver was held back: its end would wait";
        leaver.Close();
        EXPECT_TRUE(PumpUntil([&] { return application->PlayerCount() == 0; }));
        ASSERT_GT(application->BytesHeldForClients(), 0u) << "nothing left to drain";
        if (end == End::kDelivered) {
            EXPECT_TRUE(survivor.Receive(11 + owed.size(), pump, 20000) == kStart + owed);
            EXPECT_TRUE(survivor.WaitClosed(pump));
            survivor.Close();
        } else if (end == End::kReset) {
            linger reset{1, 0};
            ::setsockopt(survivor.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            survivor.Close();
        } else {
            auto now = std::chrono::steady_clock::now();
            application->Server()->CloseOverdue(now - std::chrono::hours(1), now + std::chrono::seconds(1),
                                                now - std::chrono::hours(1));
        }
        expectNothingHeld(end == End::kDelivered ? "a drain delivered"
                          : end == End::kReset   ? "a drain its client reset"
                                                 : "a drain past its deadline");
    }
}

}  // namespace
