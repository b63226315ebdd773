// The counts the status command and the metrics show, kept where things happen: each way a pair can end
// is told apart, and the snapshot lists who waits, who plays and who is attached.

#include "net/client_limits.h"
#include "support/server_fixture.h"

namespace {

using namespace std::string_literals;

HelloFields Hello(std::u16string name, std::u16string key, int flags = 0, std::vector<std::u16string> allow = {}) {
    HelloFields f;
    f.name = std::move(name);
    f.key = std::move(key);
    f.flags = flags;
    f.allow = std::move(allow);
    return f;
}

class CountersTest : public ServerFixture {
  protected:
    void SetUp() override {
        connectSettings = "StallTimeout=1\n";
        ServerFixture::SetUp();
    }

    // The counts a scrape reads are kept as things happen; they must agree with a walk over the Players.
    void ExpectCountsAsTheWalk() {
        StatusSnapshot counts = application->TakeStatusSnapshot(SnapshotDetail::kCountsOnly);
        StatusSnapshot walk = application->TakeStatusSnapshot(SnapshotDetail::kEveryPlayer);
        EXPECT_TRUE(counts.waiting.empty() && counts.pairs.empty() && counts.attached.empty());
        EXPECT_EQ(counts.waitingPlayers, walk.waiting.size());
        EXPECT_EQ(counts.relayingPairs, walk.pairs.size());
        EXPECT_EQ(counts.players, walk.players);
    }
};

TEST_F(CountersTest, EachEndOfAPairIsCountedApart) {
    // Left normally: one client of the pair closes.
    TcpClient a = Join(Hello(u"a", u"00000001")), b = Join(Hello(u"b", u"00000001"));
    ASSERT_EQ(b.Receive(11, pump), kStart);
    a.Send("12345\0"s);
    ASSERT_EQ(b.Receive(6, pump), "12345\0"s);
    ExpectCountsAsTheWalk();

    // Failed: a peer that never reads takes nothing for the stall timeout.
    TcpClient sender = Join(Hello(u"sender", u"00000002")), sleeper = Join(Hello(u"sleeper", u"00000002"));
    ASSERT_EQ(sender.Receive(11, pump), kStart);
    ASSERT_TRUE(SendUntilClosed(sender));
    ExpectCountsAsTheWalk();

    // Dropped: a client breaks the bound on a message without its end.
    TcpClient x = Join(Hello(u"x", u"00000003")), y = Join(Hello(u"y", u"00000003"));
    ASSERT_EQ(x.Receive(11, pump), kStart);
    x.Send(std::string(client_limits::kMaxUnterminated + 1, 'u'));
    ASSERT_TRUE(y.WaitClosed(pump));
    ExpectCountsAsTheWalk();

    // Dropped as well: an attached Player's own pair, when the Player it is attached to leaves.
    TcpClient host = Join(Hello(u"host", u"00000004", 2)), guest = Join(Hello(u"guest", u"00000004"));
    TcpClient partner = Join(Hello(u"partner", u"00000005"));
    TcpClient watcher = Join(Hello(u"watcher", u"00000005", 1, {u"host", u"partner"}));
    ASSERT_EQ(watcher.Receive(11, pump), kStart);
    StatusSnapshot attached = application->TakeStatusSnapshot();
    ASSERT_EQ(attached.attached.size(), 1u);
    EXPECT_EQ(attached.attached[0].player.name, u"watcher");
    EXPECT_EQ(attached.attached[0].attachedTo, u"host");
    EXPECT_EQ(attached.pairs.size(), 3u);
    ExpectCountsAsTheWalk();

    a.Close();
    guest.Close();
    ASSERT_TRUE(partner.WaitClosed(pump));
    ASSERT_TRUE(PumpUntil([&] { return application->PlayerCount() == 0; }));
    ExpectCountsAsTheWalk();

    const ServerCounters& c = application->Counters();
    EXPECT_EQ(c.pairsMatched, 5u);
    EXPECT_EQ(c.relaysEndedNormally, 2u);  // a and b, host and guest
    EXPECT_EQ(c.relaysFailed, 1u);
    EXPECT_EQ(c.relaysDropped, 2u);
    EXPECT_EQ(c.hellosAdmitted, 10u);
    EXPECT_GE(c.bytesRelayed, 6u + client_limits::kPauseAbove);
}

TEST_F(CountersTest, HellosAndConnectionsAsTheyCame) {
    TcpClient waiting = Join(Hello(u"waiter", u"00000009"));
    TcpClient rejected = JoinWith("\x05nonsense\0"s);
    TcpClient nameless = JoinWith("\x01x0" "0000abcd"s + '\0');
    ASSERT_TRUE(rejected.WaitClosed(pump));
    ASSERT_TRUE(nameless.WaitClosed(pump));
    ExpectCountsAsTheWalk();
    StatusSnapshot s = application->TakeStatusSnapshot();
    EXPECT_EQ(s.counters.hellosAdmitted, 1u);
    EXPECT_EQ(s.counters.hellosRejected, 2u);
    EXPECT_EQ(s.connectionsAccepted, 3u);
    EXPECT_EQ(s.connections, 1u);
    ASSERT_EQ(s.waiting.size(), 1u);
    EXPECT_EQ(s.waiting[0].name, u"waiter");
    EXPECT_EQ(s.waiting[0].matchKey, 9u);
    EXPECT_GT(s.bytesHeld, 0u);
}

}  // namespace
