// One budget over the bytes held for all clients: past it the client holding the most goes first, healthy
// pairs with small queues never notice, and a client that is not paired holds no more than one before its
// hello.

#include <sys/socket.h>

#include <thread>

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

TEST_F(MemoryBudgetTest, ReadersThatNeverReadGoFirstAndHealthyPairsGoOn) {
    EXPECT_EQ(application->ClientMemoryBudget(), kBudget);
    TcpClient healthy = Join(Hello(u"h", u"00000001")), partner = Join(Hello(u"g", u"00000001"));
    ASSERT_EQ(partner.Receive(11, pump), kStart);
    ASSERT_EQ(healthy.Receive(11, pump), kStart);
    std::vector<TcpClient> senders, sleepers;
    for (int i = 0; i < 3; ++i) {
        std::u16string key = u"0000000" + std::u16string(1, static_cast<char16_t>(u'2' + i));
        senders.push_back(Join(Hello(u"s" + key, key)));
        sleepers.push_back(Join(Hello(u"z" + key, key)));
        ASSERT_EQ(senders.back().Receive(11, pump), kStart);
    }

    std::string message(64 * 1024, 'p');
    message.back() = '\0';
    std::size_t mostHeld = 0;
    int closed = 0;
    for (int round = 0; round < 2000 && closed < 3; ++round) {
        closed = 0;
        for (TcpClient& sender : senders) {
            ::send(sender.Fd(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            closed += sender.WaitClosed(pump, 1) ? 1 : 0;
            mostHeld = std::max(mostHeld, application->BytesHeldForClients());
        }
        if (round % 50 == 0) {
            healthy.Send("ping\0"s);
            ASSERT_EQ(partner.Receive(5, pump), "ping\0"s) << "round " << round;
        }
    }
    EXPECT_EQ(closed, 3);
    EXPECT_LE(mostHeld, kBudget);
    EXPECT_EQ(application->PlayerCount(), 2u);
    partner.Send("pong\0"s);
    EXPECT_EQ(healthy.Receive(5, pump), "pong\0"s);
    std::string log = Log();
    for (const char* line : {"s : z00000002 *", "s : z00000003 *", "s : z00000004 *"}) {
        std::size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.substr(log.find("\r\n", at) - 2, 2), " x") << log;
    }
    // What the failed pairs held is given back to the count, not only to the allocator.
    EXPECT_LT(application->BytesHeldForClients(), 16u * 1024);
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

}  // namespace
